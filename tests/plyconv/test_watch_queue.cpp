// The import daemon's watch queue: lowest free slot, one entry per name,
// re-stamping, and the 1,024-slot limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plyconv_queue.h"

namespace {

std::vector<std::string> names(WatchQueue& q) {
  std::vector<std::string> out;
  q.scan([&](watch_entry& e) {
    out.push_back(e.name);
    return true;
  });
  return out;
}

TEST(WatchQueue, SlotsDropsAndStamps) {
  WatchQueue q;
  watch_file_state none;
  ASSERT_TRUE(q.add("a", 10, none));
  ASSERT_TRUE(q.add("b", 20, none));
  ASSERT_TRUE(q.add("c", 30, none));
  EXPECT_EQ(q.drop("b"), 1);
  EXPECT_EQ(q.drop("b"), 0);
  // The freed slot is taken first, so "d" is visited before "c".
  ASSERT_TRUE(q.add("d", 40, none));
  EXPECT_EQ(names(q), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_EQ(q.prolong("a", 99), 1);
  EXPECT_EQ(q.prolong("zz", 99), 0);
  q.scan([](watch_entry& e) {
    if (e.name == "a") {
      EXPECT_EQ(e.stamp_ms, 99);
    }
    return e.name != "d";  // frees "d"
  });
  EXPECT_EQ(names(q), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_TRUE(q.contains("c"));
  EXPECT_FALSE(q.contains("d"));
}

TEST(WatchQueue, FullQueueRefusesTheNextName) {
  WatchQueue q;
  watch_file_state none;
  for (size_t i = 0; i < WatchQueue::kSlots; ++i) ASSERT_TRUE(q.add("f" + std::to_string(i), 0, none));
  EXPECT_EQ(q.size(), 1024u);
  EXPECT_FALSE(q.add("f1024", 0, none));
  EXPECT_EQ(q.drop("f7"), 1);
  EXPECT_TRUE(q.add("f1024", 0, none));
}

TEST(WatchQueue, FileStateComparesContentAndIdentity) {
  watch_file_state a;
  a.exists = a.regular = true;
  a.size = 10;
  a.mtime = {100, 5};
  a.ino = 7;
  watch_file_state b = a;
  EXPECT_TRUE(a.same_file(b));
  b.mtime.tv_nsec = 6;  // a write within the same second
  EXPECT_FALSE(a.same_content(b));
  b = a;
  b.ino = 8;  // another file moved onto the name, same size and time
  EXPECT_TRUE(a.same_content(b));
  EXPECT_FALSE(a.same_file(b));
  EXPECT_FALSE(watch_file_state_of("/nonexistent/x").exists);
}

}  // namespace
