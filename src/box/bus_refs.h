// The three library reference lists of a bus (queued, absent, present) with
// hash indexes beside them, so finding an object, an origin or a journal
// path costs the same for ten events or ten thousand. The lists keep the
// linear librefs form (LibList reads them in order); every change to them
// goes through this class so the indexes never drift. It also remembers
// which reference each registered event holds, so an unregistration drops
// exactly the reference the registration took.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "librefs.h"
#include "vantrelbox_event.h"

enum bus_ref_list { BUS_REFS_QUEUED = 0, BUS_REFS_ABSENT = 1, BUS_REFS_PRESENT = 2 };

class BusRefs {
 public:
  BusRefs(librefs& queued, librefs& absent, librefs& present) : lists_{&queued, &absent, &present} {}
  BusRefs(const BusRefs&) = delete;
  BusRefs& operator=(const BusRefs&) = delete;

  librefs& list(int which) { return *lists_[which]; }
  int list_of(const librefs_entry* e) const;

  // The first entry of the list whose object is name or name's wildcard
  // form (as librefs_find_object); its position, or -2.
  int find_object(int which, const std::string& name, librefs_entry** entry = nullptr) const;
  int position(const librefs_entry* e) const;

  // Appends e (taking ownership) to the list.
  void push(int which, librefs_entry* e);
  // Moves e to the end of another list.
  void move(librefs_entry* e, int to);
  // Takes e out of its list and frees it.
  void erase(librefs_entry* e);
  // Sets or clears e's origin.
  void set_origin(librefs_entry* e, const std::string* origin);
  // Frees every entry.
  void clear();

  // Present entries whose origin is origin, in list order.
  std::vector<librefs_entry*> present_by_origin(const std::string& origin) const;
  // Absent entries that a library journal path names: the object, with a
  // leading "/" added, equals the path, its "#" form or the path without
  // its extension. In list order.
  std::vector<librefs_entry*> absent_by_path(const std::string& path) const;

  // Event ties: which entry a registered event holds.
  void tie(vantrelbox_event* ev, librefs_entry* e);
  librefs_entry* untie(vantrelbox_event* ev);
  const std::vector<vantrelbox_event*>& events_of(librefs_entry* e) const;

 private:
  struct Info {
    int list;
    uint64_t seq;  // order within its list: lists only ever append
  };
  void index_in(librefs_entry* e);
  void index_out(librefs_entry* e);
  std::vector<librefs_entry*> sorted(std::vector<librefs_entry*> v) const;

  librefs* lists_[3];
  uint64_t next_seq_ = 1;
  std::unordered_map<const librefs_entry*, Info> info_;
  std::unordered_map<std::string, librefs_entry*> by_object_;
  std::unordered_multimap<std::string, librefs_entry*> by_origin_;  // present entries
  std::unordered_multimap<std::string, librefs_entry*> by_path_;    // absent entries, "/"-led object
  std::unordered_map<vantrelbox_event*, librefs_entry*> tie_;
  std::unordered_map<librefs_entry*, std::vector<vantrelbox_event*>> events_;
};
