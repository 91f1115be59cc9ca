# Box client tests: the calls against the in-process stub and a Python
# peer, the state codec, library references and the name filter.
if(TARGET vantrelbox)
  add_executable(vantrelbox_tests
    ${CMAKE_CURRENT_LIST_DIR}/test_box_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_box_librefs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_box_state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_box_calls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/test_box_reads.cpp)
  target_include_directories(vantrelbox_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(vantrelbox_tests PRIVATE vantrelbox GTest::gtest)
  target_compile_definitions(vantrelbox_tests PRIVATE
    VANTREL_PYTHON3="${Python3_EXECUTABLE}"
    VANTREL_BOX_PYSTUB="${CMAKE_CURRENT_LIST_DIR}/test_box_pystub.py"
    VANTREL_PY_SUPPORT_DIR="${VANTREL_PY_SUPPORT}")
  gtest_discover_tests(vantrelbox_tests TEST_PREFIX "box." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 60)
endif()
