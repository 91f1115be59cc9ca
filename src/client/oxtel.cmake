# The Oxtel protocol: codec (escapes, command table, parser, builders) and
# the TCP transport.
add_library(vantrel_oxtel STATIC
  ${CMAKE_CURRENT_LIST_DIR}/oxtel_escape.cpp ${CMAKE_CURRENT_LIST_DIR}/oxtel_parser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/oxtel_builders.cpp ${CMAKE_CURRENT_LIST_DIR}/oxtel_transport.cpp)
target_include_directories(vantrel_oxtel PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vantrel_oxtel PUBLIC vantrel_utils Threads::Threads)
