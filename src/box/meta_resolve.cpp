/*
 * Fills in values for textual keys that point at the current event or at a coming event of a given
 * type. Keys are parsed first and mark the slots they need, then one pass over the playlist
 * assigns events to those slots, and a last pass reads each value from the event, its metadata
 * pairs or a lookup. The slots are the shared state, so the three passes must run in this order. A
 * key that can't be resolved stays empty and does not stop the others.
 */
#include "meta_resolve.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "bus.h"
#include "log.h"
#include "whois.h"

namespace {

// One slot for each type byte and each index from 0 to 4. The highest position is 255 + 256 * 4 =
// 1279, so this must grow along with kMaxNext.
constexpr int kSlots = 5 * 256;
constexpr int kMaxNext = 4;
const char* kFn = "vantrelbox_event_meta_pairs_resolve";

// Events are borrowed from the caller and not freed here. The reply is kept so that several keys
// on one event share a single lookup.
struct Slot {
  bool wanted = false;
  const vantrelbox_event* ev = nullptr;
  bool asked = false;  // the lookup was tried (reply empty when it failed)
  whois_pairs reply;
};

std::string local_hm(int64_t ms, bool seconds) {
  // Milliseconds are cut to whole seconds, not rounded: 61500 gives 61, which is 00:01:01 in UTC.
  // The result follows the time zone of the process.
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  if (seconds)
    snprintf(buf, sizeof buf, "%.2d:%.2d:%.2d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  else
    snprintf(buf, sizeof buf, "%.2d:%.2d", tm.tm_hour, tm.tm_min);
  return buf;
}

std::string media_file(const std::string& media_id) {
  // Without a '#', rfind gives npos and the whole string stays. "dir/clip.mxf#2" becomes
  // "dir/clip.mxf" and then "clip.mxf"; the cut comes first, so a slash after the last '#' doesn't
  // count.
  std::string s = media_id.substr(0, media_id.rfind('#'));
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string media_file_id(const std::string& media_id) {
  std::string s = media_file(media_id);
  size_t dot = s.rfind('.');
  // Only an extension of three characters is removed: "clip.mxf" has 8 - 4 = 4 and becomes "clip",
  // while "clip.jpeg" has 5 and stays whole.
  if (dot != std::string::npos && s.size() - dot == 4) s.resize(dot);
  return s;
}

// An empty field of the event still counts as a value; nullopt is kept for unknown field names.
std::optional<std::string> ply_field(const vantrelbox_event* e, const std::string& field) {
  if (field == "title") return e->title;
  if (field == "mark_in") return e->mark_in;
  if (field == "mark_out") return e->mark_out;
  if (field == "duration") return e->duration;
  if (field == "media_id") return e->media_id;
  if (field == "start_time") return e->start_time;
  if (field == "start_time_HH_MM_SS") return local_hm(e->start, true);
  if (field == "start_time_HH_MM") return local_hm(e->start, false);
  if (field == "media_file") return media_file(e->media_id);
  if (field == "media_file_id") return media_file_id(e->media_id);
  log_msg(LOG_ERROR, "%s: playlist field [%s] no known", kFn, field.c_str());
  return std::nullopt;
}

}  // namespace

// Splits "nextB2.whois.title" into type 'B', index 2, the whois source and the field "title".
// Returns 0, or -2 for an unknown start or source, in which case *key is left untouched. key may
// be null to check a name only.
int meta_key_parse(const std::string& name, meta_key* key) {
  meta_key k;
  size_t p = 0;
  if (name.compare(0, 8, "current.") == 0) {
    p = 8;
  } else if (name.size() >= 7 && name.compare(0, 4, "next") == 0 && name[4] >= 'A' && name[4] <= 'Z' &&
             name[5] >= '0' && name[5] <= '9' && name[6] == '.') {
    k.type = name[4];
    k.index = name[5] - '0';
    p = 7;
  } else {
    return -2;
  }
  static const struct {
    const char* prefix;
    int source;
  } sources[] = {{"ply.", META_SRC_PLY}, {"whois.", META_SRC_WHOIS}, {"meta.", META_SRC_META}};
  for (const auto& s : sources) {
    size_t n = strlen(s.prefix);
    // p is at most name.size() here, so compare can't throw. The field is the rest of the name and
    // may itself contain dots.
    if (name.compare(p, n, s.prefix) == 0) {
      k.source = s.source;
      k.field = name.substr(p + n);
      if (key) *key = k;
      return 0;
    }
  }
  return -2;
}

std::vector<std::optional<std::string>> vantrelbox_event_meta_pairs_resolve(
    const vantrelbox_event* ev, int index, int count, vantrelbox_event* const* events,
    const std::vector<std::string>& names, const bus_lookup& lookup) {
  // Values match names by position, so a key that fails to parse leaves its place empty and shifts
  // nothing.
  std::vector<std::optional<std::string>> values(names.size());
  std::vector<std::optional<meta_key>> keys(names.size());
  auto slots = std::make_unique<Slot[]>(kSlots);
  int counter[256] = {0};
  int marks = 0;

  for (size_t i = 0; i < names.size(); ++i) {
    meta_key k;
    if (meta_key_parse(names[i], &k) < 0) {
      log_msg(LOG_ERROR, "%s: failed to parse meta key [%s]", kFn, names[i].c_str());
      continue;
    }
    log_msg(LOG_INFO, "%s: key=[%s] => name=[%s], trg=%d, type=[%d], idx=%d", kFn, names[i].c_str(),
            k.field.c_str(), k.source, k.type, k.index);
    keys[i] = k;
    // The parser accepts indexes up to 9, but slots exist only up to 4; going on would write past
    // the table.
    if (k.index > kMaxNext) continue;  // stays unresolved
    Slot& s = slots[k.type + 256 * k.index];
    // Counts distinct slots, not keys: two keys on nextA0 add one. "current" has no type letter
    // and needs no scan.
    if (k.type && !s.wanted) ++marks;
    s.wanted = true;
  }

  if (slots[0].wanted) slots[0].ev = ev;
  log_msg(LOG_INFO, "%s: scanning playlist, start=%d, count=%d, marks_cnt=%d", kFn, index + 1, count, marks);
  // Starts after the current event and ends as soon as every mark is filled.
  for (int i = index + 1, j = 0; i < count && marks > 0; ++i) {
    const vantrelbox_event* e = events[i];
    int t = e->event_type & 0xFF;
    int c = counter[t];
    if (c > kMaxNext || !slots[t + 256 * c].wanted || slots[t + 256 * c].ev) continue;
    log_msg(LOG_INFO,
            "%s: i=%d, j=%d, e->event_type=[%c], lookup_map_counter[e->event_type]=%d, marks_cnt=%d, "
            "e->media_id=[%s], e->start_time=[%s]",
            kFn, i, j++, t ? t : ' ', c, marks, e->media_id.c_str(), e->start_time.c_str());
    // With nextA0 and nextA1 wanted, the first 'A' event goes to slot 65 and the second to 65 +
    // 256 = 321.
    slots[t + 256 * c].ev = e;
    ++counter[t];
    --marks;
  }

  for (size_t i = 0; i < names.size(); ++i) {
    if (!keys[i]) continue;
    const meta_key& k = *keys[i];
    // The reference needs some valid slot, so an index that is too high borrows slot 0; e is null
    // then and the slot is not used.
    Slot& s = slots[k.index > kMaxNext ? 0 : k.type + 256 * k.index];
    const vantrelbox_event* e = k.index > kMaxNext ? nullptr : s.ev;
    if (e) {
      switch (k.source) {
        case META_SRC_PLY:
          values[i] = ply_field(e, k.field);
          break;
        case META_SRC_META: {
          // With duplicate keys the first pair wins.
          for (const vantrelbox_event_pair& pair : e->pairs)
            if (pair.key == k.field) {
              values[i] = pair.value;
              break;
            }
          if (!values[i]) log_msg(LOG_ERROR, "%s: metadata field [%s] not found", kFn, k.field.c_str());
          break;
        }
        default:
          if (!s.asked) {
            // Set before the call, so a failed lookup isn't repeated for the next key on this
            // event.
            s.asked = true;
            // A failed lookup leaves the reply empty for the rest of this cue.
            if (whois_method_0(lookup, e->media_id, e->second_id, &s.reply) < 0) s.reply.clear();
          }
          for (const auto& pair : s.reply)
            if (pair.first == k.field) {
              values[i] = pair.second;
              break;
            }
      }
    }
    if (!values[i]) log_msg(LOG_INFO, "%s: no event/data found for meta key [%s]", kFn, names[i].c_str());
  }
  return values;
}
