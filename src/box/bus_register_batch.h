// Many registrations at once (a playlist load): what can be done before or
// after the bus lock is. The new entries are made beforehand, one per event
// (those not needed are freed afterwards), and the log lines gathered under
// the lock are written after it: ten thousand of either must not hold the bus.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "bus_refs.h"
#include "vantrelbox_event.h"

class BusRegisterBatch {
 public:
  BusRegisterBatch() = default;
  // One prepared entry per event, in the order they are registered.
  explicit BusRegisterBatch(const std::vector<vantrelbox_event*>& events);
  ~BusRegisterBatch();
  BusRegisterBatch(const BusRegisterBatch&) = delete;
  BusRegisterBatch& operator=(const BusRegisterBatch&) = delete;

  // The prepared entry of the next event when it names object (and the
  // registration needs a new one); NULL otherwise.
  bus_ref* take_spare(const std::string& object);
  // The index entry made with the spare taken last (empty when none).
  BusRefs::ObjectNode* spare_node() { return next_ < nodes_.size() ? &nodes_[next_] : nullptr; }
  // Moves on to the next event's prepared entry.
  void next() { ++next_; }

  void registered(const char* kind, const std::string& object, const std::optional<std::string>& origin, int ref);
  void flush();

 private:
  struct Line {
    const char* kind;
    std::string object;
    std::optional<std::string> origin;
    int ref;
  };
  std::vector<Line> lines_;
  std::vector<bus_ref*> spare_;
  std::vector<BusRefs::ObjectNode> nodes_;
  size_t next_ = 0;
};
