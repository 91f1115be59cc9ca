// Many registrations at once (a playlist load or append): whatever does not
// need the bus is done before or after its lock, so ten thousand events do
// not hold it. Before: the events are grouped by media id and each media
// gets its entry, made and sized for its events. Under the lock: one
// look-up per media, the entries of new media go into the queued list and
// every event is tied and flagged as a registration of its own would do it.
// After: the log lines those registrations write, in the same order, and
// the entries not needed are freed.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus_refs.h"
#include "log.h"
#include "vantrelbox_event.h"

struct bus;

class BusRegisterBatch {
 public:
  // events: just read or copied (no flags, no origin); their media ids are
  // copied, so they need not outlive the batch.
  explicit BusRegisterBatch(std::span<vantrelbox_event* const> events);
  ~BusRegisterBatch();
  BusRegisterBatch(const BusRegisterBatch&) = delete;
  BusRegisterBatch& operator=(const BusRegisterBatch&) = delete;

  // Under b's lock, with the same events (now in its playlist, in the same
  // order): registers them one after the other, each as
  // bus_ply_register_item would. True when one of them is of a present
  // media (the library's length may have changed its duration).
  bool register_all(bus* b, std::span<vantrelbox_event* const> events);

 private:
  struct Media {
    uint32_t name_at = 0, name_len = 0;  // in names
    uint32_t wild_at = 0, wild_len = 0;  // its wildcard form, when it has another
    size_t hash = 0, wild_hash = 0;  // BusObjectIndex::hash_of either
    uint32_t events = 0;
    // What the look-up under the lock found: -1 its own new entry, else
    // the list of the entry found, whose state is in found[found].
    int list = -1;
    int found = -1;
    bool resolved = false;
    bus_ref* fresh = nullptr;  // its own new entry, until that goes in
    bus_ref* entry = nullptr;  // NULL: no entry could be made
  };
  // An entry that was there before the media's first event.
  struct Found {
    int ref = 0;  // its count then
    std::optional<std::string> origin;
    shared_text origin_text;  // a present entry's origin, given to the events
  };
  // What the log lines are made of; they are made on the log's writer
  // thread (the entries are only told apart there, never read).
  struct Record {
    std::vector<uint32_t> media_of;  // per event
    std::vector<Media> media;        // in the order of their first event
    std::vector<Found> found;
    std::string names;

    std::string_view name(const Media& m) const { return std::string_view(names).substr(m.name_at, m.name_len); }
    std::string_view wild(const Media& m) const {
      return m.wild_len ? std::string_view(names).substr(m.wild_at, m.wild_len) : name(m);
    }
    void write_lines(LogLines& lines) const;
  };

  uint32_t group(std::string_view id);
  void resolve(bus* b, Media& m);

  Record rec_;
  std::vector<uint32_t> table_;  // open addressing: media index + 1
  bool registered_ = false;
};

// The line of one registration ("bus_lib_register:... registred <kind>
// object=[...], origin=[...]", with ", ref=N" unless the entry is new);
// origin NULL: it has none.
void bus_lib_register_line(LogLines& lines, const char* kind, std::string_view object, const std::string* origin,
                           int ref);
