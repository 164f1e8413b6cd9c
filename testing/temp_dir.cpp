/*
 * Makes a uniquely named directory under gtest's temporary directory for one test, writes files
 * into it, and deletes it recursively on destruction.
 */
#include "testing/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace tmtest {

TempDir::TempDir() {
  std::string tmpl = ::testing::TempDir() + "tm-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so tmpl then holds the name it created.
  if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "failed to create a temporary directory";
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  const std::string p = path_ + "/" + name;
  std::ofstream(p) << text;
  return p;
}

}  // namespace tmtest
