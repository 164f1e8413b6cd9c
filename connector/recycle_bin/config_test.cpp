/*
 * One table checks Validate, ValidateWithVA and HasVA for a full config and for each field blanked
 * in turn, expecting the exact text naming the first missing field.
 */
#include "connector/recycle_bin/config.h"

#include <gtest/gtest.h>

#include "testing/error_matchers.h"

namespace recycle_bin {
namespace {

TEST(RecycleBinConfig, ValidationNamesTheFirstMissingField) {
  // Fields in declaration order: project ID, domain, VA project ID, VA ID.
  const Config full{"p-1", "Default", "p-va", "vm-va"};
  struct Case {
    const char* name;
    Config cfg;
    std::string plain;    // Validate; empty: passes
    std::string with_va;  // ValidateWithVA; empty: passes
    bool has_va;
  };
  const std::vector<Case> cases = {
      {"complete", full, "", "", true},
      {"no project, no domain",
       {"", "", "p-va", "vm-va"},
       "customer project ID is empty",
       "customer project ID is empty",
       true},
      {"no domain",
       {"p-1", "", "p-va", "vm-va"},
       "customer project domain is empty",
       "customer project domain is empty",
       true},
      {"no VA project",
       {"p-1", "Default", "", "vm-va"},
       "",
       "system project for VA ID is empty",
       false},
      {"no VA", {"p-1", "Default", "p-va", ""}, "", "VA ID is empty", false},
  };
  for (const Case& c : cases) {
    // Failures name the case that produced them.
    SCOPED_TRACE(c.name);
    if (c.plain.empty()) {
      EXPECT_OK(c.cfg.Validate());
    } else {
      EXPECT_EQ(c.cfg.Validate().text(), c.plain);
    }
    if (c.with_va.empty()) {
      EXPECT_OK(c.cfg.ValidateWithVA());
    } else {
      EXPECT_EQ(c.cfg.ValidateWithVA().text(), c.with_va);
    }
    // HasVA looks only at the VA fields: the cases missing customer fields still have a VA.
    EXPECT_EQ(c.cfg.HasVA(), c.has_va);
  }
}

}  // namespace
}  // namespace recycle_bin
