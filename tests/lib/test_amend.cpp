// The amend journal ring.
#include <gtest/gtest.h>

#include "amend.h"
#include "lib_test_support.h"
#include "utf8.h"

using namespace libtest;

// amend_idx counts each push and does not wrap at 256. After 300 pushes the ring holds /f44 to
// /f299, and a request for 1000 is cut to those 256.
TEST(Amend, RingKeepsNewest256) {
  lib_ctx ctx;
  for (int i = 0; i < 300; ++i) amend_push_locked(&ctx, '+', "/f" + std::to_string(i));
  EXPECT_EQ(ctx.amend_idx, 300u);
  auto all = amend_list(&ctx, 1000);
  ASSERT_EQ(all.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], "+/f" + std::to_string(299 - i));
  EXPECT_EQ(amend_list(&ctx, 3), (std::vector<std::string>{"+/f299", "+/f298", "+/f297"}));
  EXPECT_TRUE(amend_list(&ctx, -1).empty());
  EXPECT_TRUE(amend_list(&ctx, 0).empty());
}

TEST(Amend, FewEntriesAndEmptyPath) {
  lib_ctx ctx;
  // An empty path leaves the sign alone as a valid entry.
  amend_push_locked(&ctx, '&', "");
  amend_push_locked(&ctx, '^', "/news");
  EXPECT_EQ(amend_list(&ctx, 256), (std::vector<std::string>{"^/news", "&"}));
  EXPECT_EQ(ctx.amend_idx, 2u);
}

TEST(Amend, LongEntryCutOnCharacterBoundary) {
  lib_ctx ctx;
  // "+" plus 4093 ASCII bytes leaves two bytes: a three-byte character
  // must go whole.
  std::string path = "/" + std::string(4092, 'a') + "\xe2\x82\xac" + "tail";
  amend_push_locked(&ctx, '+', path);
  const std::string e = amend_list(&ctx, 1).at(0);
  // An entry holds up to 4095 bytes. Sign, slash and 4092 letters make 4094, and the three-byte
  // character would reach 4097, so it is dropped together with the tail.
  EXPECT_EQ(e.size(), 4094u);
  EXPECT_TRUE(utf8_valid(e.data(), e.size()));
  std::string ascii = "/" + std::string(5000, 'b');
  amend_push_locked(&ctx, '-', ascii);
  EXPECT_EQ(amend_list(&ctx, 1).at(0).size(), 4095u);
}
