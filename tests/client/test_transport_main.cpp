// Test main of the client-call tests: the client side opens once per
// process, before any caller thread, and closes after the last.
#include <gtest/gtest.h>

#include "vantrel_transport.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (vantrel_init("vantrel-client-tests", "v0") < 0) return 2;
  int r = RUN_ALL_TESTS();
  vantrel_cleanup();
  return r;
}
