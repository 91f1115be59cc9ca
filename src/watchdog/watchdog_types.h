// The 47-row table of program types the supervisor knows (row 0 "none"),
// the default path options a per-start file completes, and the XML-RPC
// ports of the element programs.
#pragma once
#include <string>
#include <vector>

struct watchdog_type {
  const char* option;      // type option, "app_name" over XML-RPC
  const char* executable;  // program file name ("" for none and script)
  unsigned mask;           // bits of watchdog_default_opts to complete
};

constexpr int WATCHDOG_TYPES = 47;
constexpr int WATCHDOG_TYPE_SCRIPT = 43;
extern const watchdog_type watchdog_types[WATCHDOG_TYPES];

// The row whose option name equals the text, or -2; callers treat below 1
// as unknown, so "none" is never a valid type.
int instance_apps_lookup(const char* option);
// The type's option name, "none" for rows out of range.
const char* watchdog_type_option(int type);

struct watchdog_default_opt {
  const char* prefix;
  const char* value;  // "%s" takes the alias
};
extern const watchdog_default_opt app_default_opts[8];
// The default line of one bit for this alias, without "\n".
std::string watchdog_default_line(int bit, const std::string& alias);

// The XML-RPC port GetElements reports for a running app of this type:
// -1 when the type is not listed, else the first raw line's non-zero
// "--port=" (or "--xmlrpc-port=" for elem_flash) value, else the default.
int watchdog_element_port(int type, const std::vector<std::string>& raw);
