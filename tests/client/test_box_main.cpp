// Test main of the box client tests: the pooled client side opens once,
// before any caller thread, and closes after the last.
#include <gtest/gtest.h>

#include "vantrel_transport.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (vantrel_init("vantrelbox-tests", "v0") < 0) return 2;
  int r = RUN_ALL_TESTS();
  vantrel_cleanup();
  return r;
}
