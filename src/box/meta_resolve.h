// Template variables of a cue: a variable's name says which event to look
// at (the cued one, or the D-th later event of type L) and where its value
// comes from (a playlist field, a metadata pair, the outside lookup).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "vantrelbox_event.h"

struct bus_lookup;

enum meta_source { META_SRC_PLY = 0, META_SRC_WHOIS = 1, META_SRC_META = 2 };

struct meta_key {
  std::string field;
  int source = 0;
  int type = 0;   // event type letter, 0 for "current."
  int index = 0;  // D of "nextLD.", 0 for "current."
};

// name := ("current." | "next" L D ".") ("ply." | "whois." | "meta.") field
// 0, or -2 when the name does not fit.
int meta_key_parse(const std::string& name, meta_key* key);

// One value per name (nullopt = not resolved). ev stands at index of the
// count events; later events are searched for "next" keys. At most one
// lookup request per (type, index) slot.
std::vector<std::optional<std::string>> vantrelbox_event_meta_pairs_resolve(
    const vantrelbox_event* ev, int index, int count, vantrelbox_event* const* events,
    const std::vector<std::string>& names, const bus_lookup& lookup);
