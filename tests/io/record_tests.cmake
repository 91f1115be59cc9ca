# The engine's recording with the library stub on loopback; test presets
# (and the engine's own) beside the test program, as the engine finds them.
set(RECORD_TEST_PRESETS ${CMAKE_CURRENT_BINARY_DIR}/record_test_presets)
file(WRITE ${RECORD_TEST_PRESETS}/TEST.mxf
  "meta.preset.name=Test\nf=mxf\nvcodec=mpeg2video\nqscale=3\nacodec=pcm_s16le\nar=48000\n")
file(WRITE ${RECORD_TEST_PRESETS}/TEST10.mxf
  "meta.preset.name=Test 10 bits\nmeta.preset.10bits=1\nf=mxf\nvcodec=mpeg2video\nqscale=3\nacodec=pcm_s16le\nar=48000\n")

add_executable(io_record_test io_engine_fixture.cpp lib_stub.cpp test_clip_fixture.cpp test_record_fixture.cpp
  test_record_states_test.cpp
  test_record_files_test.cpp test_record_items_test.cpp
  test_record_deck_test.cpp test_record_preview_test.cpp)
target_include_directories(io_record_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/client)
target_link_libraries(io_record_test PRIVATE vantrel_io_core vantrel_test_support GTest::gtest_main)
target_compile_definitions(io_record_test PRIVATE
  TESTDECK_PATH="$<TARGET_FILE:testdeck>" NO_REGISTER_PATH="$<TARGET_FILE:io_no_register>"
  FAKE_NDI_DIR="$<TARGET_FILE_DIR:vantrel_fake_ndi>")
add_dependencies(io_record_test testdeck vantrel_fake_ndi)
vantrel_presets_beside(io_record_test ${RECORD_TEST_PRESETS})
gtest_discover_tests(io_record_test TEST_PREFIX "io." PROPERTIES ENVIRONMENT "${IO_LSAN}" TIMEOUT 150
  DISCOVERY_TIMEOUT 60)

# The long recording alone: 15010 frames encode quickly only on an idle machine.
add_executable(io_record_long_test io_engine_fixture.cpp lib_stub.cpp test_clip_fixture.cpp test_record_fixture.cpp
  test_record_long_test.cpp)
target_include_directories(io_record_long_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/client)
target_link_libraries(io_record_long_test PRIVATE vantrel_io_core vantrel_test_support GTest::gtest_main)
target_compile_definitions(io_record_long_test PRIVATE
  TESTDECK_PATH="$<TARGET_FILE:testdeck>" NO_REGISTER_PATH="$<TARGET_FILE:io_no_register>")
add_dependencies(io_record_long_test testdeck)
vantrel_presets_beside(io_record_long_test ${RECORD_TEST_PRESETS})
gtest_discover_tests(io_record_long_test TEST_PREFIX "io." PROPERTIES ENVIRONMENT "${IO_LSAN}" TIMEOUT 200
  RUN_SERIAL TRUE DISCOVERY_TIMEOUT 60)
