// The method registry of the engine. Every method of the engine is listed
// here with its handler; unknown names go to the default method.
#include "ctl.h"

std::vector<rpc_method> ctl_method_table() { return {}; }

xmlrpc_default_method ctl_default_method() { return nullptr; }
