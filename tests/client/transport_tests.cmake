# Client-call tests. Each source runs against both builds of the library:
# <name> links the pool build, <name>_single the single-client build.
set(VANTREL_CLIENT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

function(vantrel_client_test name)
  set(srcs)
  foreach(src IN LISTS ARGN ITEMS test_transport_main.cpp)
    list(APPEND srcs ${VANTREL_CLIENT_TEST_DIR}/${src})
  endforeach()
  foreach(build IN ITEMS pool single)
    if(build STREQUAL "pool")
      set(exe ${name})
      set(lib vantrel)
    else()
      set(exe ${name}_single)
      set(lib vantrel_single)
    endif()
    add_executable(${exe} ${srcs})
    target_include_directories(${exe} PRIVATE ${VANTREL_CLIENT_TEST_DIR})
    target_link_libraries(${exe} PRIVATE ${lib} GTest::gtest)
    gtest_discover_tests(${exe} TEST_PREFIX "${exe}." DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60)
  endforeach()
endfunction()

vantrel_client_test(test_transport_calls test_transport_calls.cpp)
vantrel_client_test(test_transport_failures test_transport_failures.cpp)
vantrel_client_test(test_engine_calls test_engine_calls.cpp)
vantrel_client_test(test_lib_calls test_lib_calls.cpp)
vantrel_client_test(test_sched_calls test_sched_calls.cpp)

# Cross-check against Python's own XML-RPC server.
add_executable(test_transport_probe ${VANTREL_CLIENT_TEST_DIR}/test_transport_probe.cpp)
target_link_libraries(test_transport_probe PRIVATE vantrel)
vantrel_add_py_test(test_transport_pystub test_transport_pystub.py TIMEOUT 120)
set_property(TEST test_transport_pystub APPEND PROPERTY ENVIRONMENT
  "VANTREL_CLIENT_PROBE=$<TARGET_FILE:test_transport_probe>")
