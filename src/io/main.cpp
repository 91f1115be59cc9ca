/*
 * Passes the arguments on to io_main and returns its result as the exit status.
 */
#include "io_main.h"

int main(int argc, char** argv) { return io_main(argc, argv); }
