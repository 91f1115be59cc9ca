# Timecode, box events, ply files and the playlist name filter: no XML-RPC,
# so converters and the VDCP gateway link only this and the common runtime.
add_library(vantrel_ply STATIC
  ${CMAKE_CURRENT_LIST_DIR}/shared_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tc_timecode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vantrelbox_event.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vantrelbox_event_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ply_playlist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ply_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vantrelbox_name_filter.cpp)
target_include_directories(vantrel_ply PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vantrel_ply PUBLIC vantrel_utils)
