# The box client: VantrelBox.* calls on the pool build of the transport,
# the state codec and library references (the playlist name filter is in
# vantrel_ply, for the importer that calls no service).
if(TARGET vantrel)
  add_library(vantrelbox STATIC
    ${CMAKE_CURRENT_LIST_DIR}/librefs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vantrelbox_state.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vantrelbox_calls.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vantrelbox_reads.cpp)
  target_include_directories(vantrelbox PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(vantrelbox PUBLIC vantrel_ply vantrel)
endif()
