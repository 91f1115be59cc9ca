// Many registrations at once (a playlist load): what can be done before or
// after the bus lock is. The new entries are made beforehand, one per event
// (those not needed are freed afterwards), and the log lines gathered under
// the lock are written after it: ten thousand of either must not hold the bus.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bus_refs.h"
#include "log.h"
#include "vantrelbox_event.h"

class BusRegisterBatch {
 public:
  BusRegisterBatch() = default;
  // One prepared entry per media the events name (a playlist names the
  // same clip many times; one entry each is all a registration can use).
  explicit BusRegisterBatch(const std::vector<vantrelbox_event*>& events);
  ~BusRegisterBatch();
  BusRegisterBatch(const BusRegisterBatch&) = delete;
  BusRegisterBatch& operator=(const BusRegisterBatch&) = delete;

  // The prepared entry for object and its index entry (moved to *node);
  // NULL when there is none (left).
  bus_ref* take_spare(const std::string& object, BusRefs::ObjectNode* node);

  void registered(const char* kind, const std::string& object, const std::optional<std::string>& origin, int ref);
  void flush() { lines_.flush(); }

 private:
  struct Spare {
    bus_ref* ref;
    BusRefs::ObjectNode node;
  };
  // Keyed by the entry's own object name.
  std::unordered_map<std::string_view, Spare> spare_;
  LogLines lines_;
};
