# The record-control producer alone: real MLT sources and an avformat file
# consumer, frames counted with ffprobe.
add_executable(io_recctl_test test_recctl_test.cpp)
target_link_libraries(io_recctl_test PRIVATE vantrel_io_core vantrel_test_support GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_definitions(io_recctl_test PRIVATE TESTDECK_PATH="$<TARGET_FILE:testdeck>")
add_dependencies(io_recctl_test testdeck)
gtest_discover_tests(io_recctl_test TEST_PREFIX "io." PROPERTIES ENVIRONMENT "${IO_LSAN}" TIMEOUT 120
  DISCOVERY_TIMEOUT 60)
