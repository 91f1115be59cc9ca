// The Chyro reader behind the chyro_* entry points.
#pragma once
#include <libxml/tree.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "plyconv_category.h"
#include "plyconv_log.h"
#include "vantrelbox_event.h"

extern PlyconvLog g_chyro_log;

class ChyroPairs;

class ChyroReader {
 public:
  using EventFn = std::function<void(vantrelbox_event*)>;
  using DateFn = std::function<void(time_t)>;

  explicit ChyroReader(int flags) : flags_(flags) {}
  void set_param(int number, const void* value);
  int parse(const char* path, const EventFn& on_event, const DateFn& on_date) const;

 private:
  // One schedule element: its event, or nothing when fn was not called.
  void schedule(const xmlNode* node, vantrelbox_event* ev) const;
  void file(const xmlNode* node, vantrelbox_event* ev) const;
  void events(const xmlNode* node, vantrelbox_event* ev, ChyroPairs& pairs) const;
  bool print() const { return flags_ & 0x2; }

  int flags_;
  // While unset, schedule() leaves the event's ar as it came; a set value overwrites it after all
  // children are read.
  std::optional<std::string> aspect_;
  CategoryTable categories_;
  // Goes between the media id built so far and "/" plus the file name.
  std::string append_path_;
  std::string append_tmpl_;
  // Used only for a DTMF text without its own "@": with the default, "7" becomes "7@25".
  int dtmf_offset_ = 25;
  // While empty, events() does not split its lines into numbered pieces.
  std::string separator_;
};
