# Timecode, event line and ply file tests (no XML-RPC).
add_executable(vantrel_ply_tests
  ${CMAKE_CURRENT_LIST_DIR}/test_tc_timecode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_event_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_ply_edit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_ply_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_shared_text.cpp)
target_link_libraries(vantrel_ply_tests PRIVATE vantrel_ply vantrel_test_support GTest::gtest_main)
gtest_discover_tests(vantrel_ply_tests TEST_PREFIX "ply." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
