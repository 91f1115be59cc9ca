// The three library reference lists of a bus (queued, absent, present) with
// hash indexes beside them, so finding an object, an origin or a journal
// path costs the same for ten events or ten thousand. The lists keep the
// linear librefs form (LibList reads them in order); every change to them
// goes through this class so the indexes never drift. It also remembers
// which reference each registered event holds, so an unregistration drops
// exactly the reference the registration took.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "librefs.h"
#include "vantrelbox_event.h"

enum bus_ref_list { BUS_REFS_QUEUED = 0, BUS_REFS_ABSENT = 1, BUS_REFS_PRESENT = 2 };

// The events holding an entry, in the order they registered. Most media
// of a playlist are held by one event: that one is kept in the list itself,
// so a load of ten thousand new media makes no list of its own for each.
class bus_ref_events {
 public:
  bus_ref_events() = default;
  ~bus_ref_events() { delete[] heap_; }
  bus_ref_events(const bus_ref_events&) = delete;
  bus_ref_events& operator=(const bus_ref_events&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  vantrelbox_event** data() { return heap_ ? heap_ : &one_; }
  vantrelbox_event* const* data() const { return heap_ ? heap_ : &one_; }
  vantrelbox_event** begin() { return data(); }
  vantrelbox_event** end() { return data() + size_; }
  vantrelbox_event* const* begin() const { return data(); }
  vantrelbox_event* const* end() const { return data() + size_; }
  vantrelbox_event*& operator[](size_t i) { return data()[i]; }
  vantrelbox_event* operator[](size_t i) const { return data()[i]; }

  // Room for n events.
  void reserve(size_t n);
  void push_back(vantrelbox_event* ev) {
    if (size_ == cap_) reserve(2 * cap_);
    data()[size_++] = ev;
  }
  // Takes out [first, last), the later ones moving up.
  vantrelbox_event** erase(vantrelbox_event** first, vantrelbox_event** last);
  vantrelbox_event** erase(vantrelbox_event** at) { return erase(at, at + 1); }

 private:
  vantrelbox_event** heap_ = nullptr;  // once more than one is held
  vantrelbox_event* one_ = nullptr;
  size_t size_ = 0, cap_ = 1;
};

// A reference of a bus: the librefs entry with its place and its events.
// Made and freed by BusRefs only.
struct bus_ref : librefs_entry {
  size_t hash = 0;  // of object, which never changes while the entry lives
  int list = -1;
  uint64_t seq = 0;  // order within its list: lists only ever append
  // The events holding it, in the order they registered; the first
  // `gone` places are of events that left (events mostly leave from the
  // front, and a closing playlist of ten thousand must not shift the rest
  // once per event).
  bus_ref_events events;
  size_t gone = 0;
  // Counts the changes that moved events to other places in `events`
  // (one leaving from the middle, the gone places given back): a walk
  // over them that let go of the bus lock starts again from the first.
  uint64_t shifts = 0;
};

// The entries by their own object text: open addressing with linear
// probing, each place holding an entry and its name's hash. Finding a
// name compares hashes first, so a name of no entry reads no entry; a new
// entry costs no allocation of its own (a load of ten thousand media adds
// them under the bus lock).
class BusObjectIndex {
 public:
  static size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }
  // The entry whose object is name (hash its hash_of), or NULL.
  bus_ref* find(std::string_view name, size_t hash) const;
  // Makes e's object find e (its hash in e->hash), in place of the entry
  // it found before.
  void put(bus_ref* e);
  // Asks for the place a name of this hash is looked up at.
  void prefetch(size_t hash) const {
    if (!places_.empty()) __builtin_prefetch(&places_[hash & (places_.size() - 1)]);
  }
  // Forgets e, when its object finds it.
  void erase(const bus_ref* e);
  void clear();
  // Room for n more names without growing.
  void reserve(size_t n);

 private:
  struct Place {
    size_t hash = 0;
    bus_ref* e = nullptr;  // NULL: free
  };
  void grow(size_t places);

  std::vector<Place> places_;
  size_t used_ = 0;
};

class BusRefs {
 public:
  BusRefs(librefs& queued, librefs& absent, librefs& present) : lists_{&queued, &absent, &present} {}
  ~BusRefs() { clear(); }
  BusRefs(const BusRefs&) = delete;
  BusRefs& operator=(const BusRefs&) = delete;

  librefs& list(int which) { return *lists_[which]; }
  static int list_of(const librefs_entry* e) { return static_cast<const bus_ref*>(e)->list; }

  // A new entry (ref 1), not yet in a list.
  static bus_ref* make(std::string_view object);
  // The same with its name's hash (BusObjectIndex::hash_of) made beforehand.
  static bus_ref* make(std::string_view object, size_t hash);
  // The first entry of the list whose object is name or name's wildcard
  // form (as librefs_find_object); its position, or -2.
  int find_object(int which, const std::string& name, librefs_entry** entry = nullptr) const;
  // The same over present, then absent, then queued; the list found, or -2.
  int find_any(const std::string& name, bus_ref** entry) const;
  // The same with name's wildcard form made beforehand (wild equal to name
  // when it has none).
  int find_any(std::string_view name, std::string_view wild, bus_ref** entry) const;
  int position(const librefs_entry* e) const;
  // The same with the hashes (BusObjectIndex::hash_of) of both made
  // beforehand.
  int find_any(std::string_view name, size_t name_hash, std::string_view wild, size_t wild_hash,
               bus_ref** entry) const;
  // Asks for the index place of a name of this hash (a look-up soon).
  void prefetch_name(size_t hash) const { by_object_.prefetch(hash); }
  // The entry whose own object is exactly object, or NULL.
  bus_ref* entry_of(std::string_view object) const { return by_object_.find(object, BusObjectIndex::hash_of(object)); }

  // Appends e (taking ownership) to the list.
  void push(int which, bus_ref* e);
  // Moves e to the end of another list.
  void move(librefs_entry* e, int to);
  // Takes e out of its list and frees it.
  void erase(librefs_entry* e);
  // Sets or clears e's origin.
  void set_origin(librefs_entry* e, const std::string* origin);
  // Frees every entry.
  void clear();
  // Room for n more queued entries without rehashing or growing the list.
  void reserve(size_t n);

  // Present entries whose origin is origin, in list order.
  std::vector<librefs_entry*> present_by_origin(const std::string& origin) const;
  // Absent entries that a library journal path names: the object, with a
  // leading "/" added, equals the path, its "#" form or the path without
  // its extension. In list order.
  std::vector<librefs_entry*> absent_by_path(const std::string& path) const;

  // Event ties: which entry a registered event holds. An event's media id
  // never changes in place, so its entry is one its name finds.
  void tie(vantrelbox_event* ev, librefs_entry* e);
  librefs_entry* untie(vantrelbox_event* ev);
  // The entry ev is tied to (NULL: none), and its place among the entry's
  // events.
  bus_ref* tied(const vantrelbox_event* ev, size_t* pos = nullptr) const;
  static std::span<vantrelbox_event* const> events_of(librefs_entry* e) {
    const bus_ref* r = static_cast<bus_ref*>(e);
    return std::span<vantrelbox_event* const>(r->events.data(), r->events.size()).subspan(r->gone);
  }

 private:
  void index_in(bus_ref* e);
  void index_out(bus_ref* e);
  static std::vector<librefs_entry*> sorted(std::vector<librefs_entry*> v);

  librefs* lists_[3];
  uint64_t next_seq_ = 1;
  BusObjectIndex by_object_;
  std::unordered_multimap<std::string, bus_ref*> by_origin_;  // present entries
  std::unordered_multimap<std::string, bus_ref*> by_path_;    // absent entries, "/"-led object
};
