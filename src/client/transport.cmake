# The XML-RPC client calls. One source set, two static libraries:
#   vantrel        - the pool build (32 private clients)
#   vantrel_single - the single-client build (the process-wide client)
# Only vantrel_transport.cpp differs between them; the call functions are
# compiled once and shared.
set(VANTREL_CLIENT_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VANTREL_CALL_SOURCES)
foreach(src IN ITEMS vantrel_call.cpp vantrel_audio.cpp vantrel_io.cpp vantrel_udp.cpp vantrel_lib.cpp
                     vantrel_sched.cpp)
  if(EXISTS ${VANTREL_CLIENT_DIR}/${src})
    list(APPEND VANTREL_CALL_SOURCES ${VANTREL_CLIENT_DIR}/${src})
  endif()
endforeach()

add_library(vantrel_calls_obj OBJECT ${VANTREL_CALL_SOURCES})
target_include_directories(vantrel_calls_obj PUBLIC ${VANTREL_CLIENT_DIR})
target_link_libraries(vantrel_calls_obj PUBLIC vantrel_utils_rpc)

foreach(build IN ITEMS vantrel vantrel_single)
  add_library(${build} STATIC ${VANTREL_CLIENT_DIR}/vantrel_transport.cpp $<TARGET_OBJECTS:vantrel_calls_obj>)
  target_include_directories(${build} PUBLIC ${VANTREL_CLIENT_DIR})
  target_link_libraries(${build} PUBLIC vantrel_utils_rpc)
endforeach()
target_compile_definitions(vantrel_single PRIVATE VANTREL_SINGLE_CLIENT)
