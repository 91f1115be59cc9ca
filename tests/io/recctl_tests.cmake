# The record-control producer alone: real MLT sources and an avformat file
# consumer, frames counted with ffprobe.
add_executable(io_recctl_test test_recctl_test.cpp)
target_link_libraries(io_recctl_test PRIVATE vantrel_io_core vantrel_test_support GTest::gtest_main)
gtest_discover_tests(io_recctl_test TEST_PREFIX "io." PROPERTIES ENVIRONMENT "${IO_LSAN}" TIMEOUT 120
  DISCOVERY_TIMEOUT 60)
