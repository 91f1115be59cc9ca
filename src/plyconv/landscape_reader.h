// The Landscape reader behind the landscape_* entry points.
#pragma once
#include <array>
#include <functional>
#include <string>

#include "plyconv_log.h"
#include "vantrelbox_event.h"

extern PlyconvLog g_landscape_log;

class LandscapeReader {
 public:
  static constexpr int kLayers = 16;

  // Each line is checked and stored; errors are logged line by line.
  void load_types(const char* path);
  void load_layers(const char* path);
  // 0 at the end of the file, or -errno when it cannot be opened.
  int parse(const char* path, const std::function<void(vantrelbox_event*)>& fn) const;

 private:
  struct Type {
    std::string layers;  // 16 characters, one per layer, "0" off
    std::string folder;
  };
  bool fill(const std::string& line, vantrelbox_event* ev) const;
  std::array<std::array<std::string, 256>, kLayers> templates_;
  std::array<Type, 256> types_;
};
