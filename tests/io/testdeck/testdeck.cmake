# testdeck: a paced stand-in output card with its capture half (MLT module,
# never installed). The tests load it, and so do the benchmarks that play or
# record on it: a bench build without the tests builds it too, at the same
# place in the build tree (tests/io/libtestdeck.so).
add_library(testdeck MODULE ${CMAKE_CURRENT_LIST_DIR}/consumer_testdeck.cpp
  ${CMAKE_CURRENT_LIST_DIR}/producer_testdeck.cpp)
target_link_libraries(testdeck PRIVATE PkgConfig::MLT Threads::Threads)
set_target_properties(testdeck PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/io)
