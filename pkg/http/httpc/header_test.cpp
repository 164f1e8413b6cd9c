/*
 * Tests Header's case-insensitive names, the kept first spelling, and its copy-on-write sharing.
 * Sharing is observed through the address of fields(): equal addresses mean one shared vector.
 * Every kind of change is applied to each side of a copy in turn, and threads copy and change one
 * header concurrently so the sanitizers can watch the shared count.
 */
#include "pkg/http/httpc/header.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace httpc {
namespace {

using Fields = Header::Fields;

TEST(HeaderTest, NamesCompareCaseInsensitivelyAndKeepTheirFirstSpelling) {
  Header h;
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.Get("X-A"), "");
  h.Add("X-A", "1");
  // The second Add with "x-a" is stored under the spelling "X-A" taken from the first field.
  h.Add("x-a", "2");
  h.Set("Accept", "a/b");
  EXPECT_EQ(h.fields(), (Fields{{"X-A", "1"}, {"X-A", "2"}, {"Accept", "a/b"}}));
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string>{"1", "2"}));
  h.Set("x-A", "3");
  EXPECT_EQ(h.fields(), (Fields{{"X-A", "3"}, {"Accept", "a/b"}}));
  h.Del("ACCEPT");
  EXPECT_EQ(h.fields(), (Fields{{"X-A", "3"}}));
  EXPECT_TRUE(h.Has("x-a"));
  EXPECT_FALSE(h.Has("accept"));
}

// Copies share their fields until one changes; a change never reaches another copy, whichever
// side makes it and whichever change it is.
TEST(HeaderTest, AChangeToACopyNeverReachesAnotherCopy) {
  // Each case names a change and the fields expected after it; the unchanged side must still equal
  // `original`.
  struct Case {
    const char* name;
    void (*change)(Header&);
    Fields changed;
  };
  const Case cases[] = {
      {"set existing", [](Header& h) { h.Set("A", "9"); }, {{"A", "9"}, {"B", "2"}}},
      {"set new", [](Header& h) { h.Set("C", "3"); }, {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
      {"add", [](Header& h) { h.Add("a", "4"); }, {{"A", "1"}, {"B", "2"}, {"A", "4"}}},
      {"del", [](Header& h) { h.Del("b"); }, {{"A", "1"}}},
  };
  const Fields original{{"A", "1"}, {"B", "2"}};
  for (const Case& c : cases) {
    for (bool change_the_copy : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (change_the_copy ? ", copy changed" : ", original"));
      Header a;
      a.Add("A", "1");
      a.Add("B", "2");
      Header b = a;
      // `third` is a copy of a copy, so three headers share one vector and the shared count is
      // above two when the change happens.
      Header third = b;
      Header& changed = change_the_copy ? b : a;
      const Header& kept = change_the_copy ? a : b;
      c.change(changed);
      EXPECT_EQ(changed.fields(), c.changed);
      EXPECT_EQ(kept.fields(), original);
      EXPECT_EQ(third.fields(), original);
    }
  }
}

TEST(HeaderTest, CopiesShareUntilChangedAndDeletingWhatIsAbsentChangesNothing) {
  Header a;
  a.Set("A", "1");
  Header b = a;
  // Equal addresses mean both headers point at the same shared vector.
  EXPECT_EQ(&a.fields(), &b.fields());
  b.Del("absent");
  // Del returns before Own() when the name is absent, so the vector stays shared.
  EXPECT_EQ(&a.fields(), &b.fields());
  b.Set("A", "2");
  EXPECT_NE(&a.fields(), &b.fields());
  EXPECT_EQ(a.Get("A"), "1");
  // A value taken from a shared copy stays valid while the copy being changed moves away.
  Header c = a;
  c.Set("B", a.fields().front().second);
  EXPECT_EQ(c.fields(), (Fields{{"A", "1"}, {"B", "1"}}));
}

// Threads that copy one header and change their copies at the same time (the sanitizers
// watch this one).
TEST(HeaderTest, ThreadsChangingTheirOwnCopiesOfOneHeaderDoNotInterfere) {
  Header shared;
  shared.Set("X-Request-ID", "0123456789abcdef0123456789abcdef");
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no lock.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, &bad, t] {
      for (int i = 0; i < 2000; ++i) {
        // `shared` is only copied inside the threads, never changed. The change to `mine` must not
        // show in `again` or in `shared`.
        Header mine = shared;
        Header again = mine;
        mine.Set("X-Try", std::to_string(t * 100000 + i));
        if (again.Has("X-Try") || mine.Get("X-Try") != std::to_string(t * 100000 + i) ||
            mine.Get("X-Request-ID") != "0123456789abcdef0123456789abcdef") {
          ++bad[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(4, 0));
  // No thread's Set reached the original header's single field.
  EXPECT_EQ(shared.fields().size(), 1u);
}

}  // namespace
}  // namespace httpc
