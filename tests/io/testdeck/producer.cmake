# The test of testdeck's capture half (a paced source for the recording
# tests; built into the module by testdeck.cmake).
add_executable(io_testdeck_producer_test test_testdeck_producer_test.cpp)
target_link_libraries(io_testdeck_producer_test PRIVATE vantrel_mlt_handles PkgConfig::MLT GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_definitions(io_testdeck_producer_test PRIVATE TESTDECK_PATH="$<TARGET_FILE:testdeck>")
add_dependencies(io_testdeck_producer_test testdeck)
# Registered once the folder's settings are all made (its MLT leak rule
# comes after this file is read).
function(io_testdeck_producer_tests)
  gtest_discover_tests(io_testdeck_producer_test TEST_PREFIX "io." PROPERTIES ENVIRONMENT "${IO_LSAN}" TIMEOUT 90
    DISCOVERY_TIMEOUT 60)
endfunction()
cmake_language(DEFER CALL io_testdeck_producer_tests)
