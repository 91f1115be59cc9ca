// A shared object without mlt_register, for the plug-in loader's failure path.
extern "C" int testdeck_not_a_plugin() { return 0; }
