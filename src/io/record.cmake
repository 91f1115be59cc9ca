# The engine's recording: record cue, record, pause, next file, the file
# consumer, and the hooks of stop and status.
target_sources(vantrel_io_core PRIVATE core_record.cpp core_recording_item.cpp core_record_file.cpp)

# vantrel_presets_beside(<target> [<more presets folder>]): the encoding
# presets (and their mode links) in presets/ beside <target>'s executable
# after every build of it.
function(vantrel_presets_beside target)
  set(VANTREL_PRESETS_DIR ${CMAKE_SOURCE_DIR}/src/io/presets)
  set(VANTREL_PRESETS_SCRIPT ${CMAKE_SOURCE_DIR}/src/io/presets_beside.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DSRC=${VANTREL_PRESETS_DIR} -DDEST=$<TARGET_FILE_DIR:${target}>/presets
            -P ${VANTREL_PRESETS_SCRIPT})
  foreach(extra ${ARGN})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -DSRC=${extra} -DDEST=$<TARGET_FILE_DIR:${target}>/presets -P ${VANTREL_PRESETS_SCRIPT})
  endforeach()
endfunction()
vantrel_presets_beside(VantrelIO)
