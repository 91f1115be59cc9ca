# The library maintenance daemons' view of their peers: library and box
# client interfaces over the real calls, and the injectable clock.
if(TARGET vantrelbox)
  add_library(vantrel_maint STATIC ${CMAKE_CURRENT_LIST_DIR}/maint_clients.cpp ${CMAKE_CURRENT_LIST_DIR}/maint_opts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/maint_names.cpp)
  target_include_directories(vantrel_maint PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(vantrel_maint PUBLIC vantrelbox vantrel vantrel_utils)
endif()
