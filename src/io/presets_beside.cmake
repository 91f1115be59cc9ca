# cmake -DSRC=<presets folder> -DDEST=<folder> -P presets_beside.cmake
# Copies the encoding presets and the mode folders of links to them as they
# are: the engine reads each mode's presets from the links themselves.
file(COPY ${SRC}/ DESTINATION ${DEST})
