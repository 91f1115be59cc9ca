// A stand-in for the library's read-cache monitor, preloaded beside the
// engine: it exports the monitor's two entry points and records the hints.
#pragma once
#include <string>
#include <vector>

struct monitor_hint {
  std::string path;
  int id = 0;
  std::string cache;
  bool operator==(const monitor_hint&) const = default;
};

std::vector<monitor_hint> lib_stub_monitor_hints();
void lib_stub_monitor_clear();
bool lib_stub_monitor_has_logger();
