# xmlrpc-c ships no pkg-config file: one imported target from xmlrpc-c-config.
find_program(XMLRPC_C_CONFIG xmlrpc-c-config REQUIRED)
execute_process(COMMAND ${XMLRPC_C_CONFIG} client abyss-server --libs
  OUTPUT_VARIABLE XMLRPC_C_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${XMLRPC_C_CONFIG} client abyss-server --cflags
  OUTPUT_VARIABLE XMLRPC_C_CFLAGS OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(XMLRPC_C_LIBS UNIX_COMMAND "${XMLRPC_C_LIBS}")
separate_arguments(XMLRPC_C_CFLAGS UNIX_COMMAND "${XMLRPC_C_CFLAGS}")
add_library(xmlrpc_c INTERFACE IMPORTED GLOBAL)
target_link_libraries(xmlrpc_c INTERFACE ${XMLRPC_C_LIBS})
target_compile_options(xmlrpc_c INTERFACE ${XMLRPC_C_CFLAGS})
