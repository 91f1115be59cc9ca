#include "meta_tags.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "fileio.h"
#include "log.h"

namespace {

// One tag of a block: name is an interned id, or kInline plus the offset of
// the name's bytes in the block; the value's bytes follow at off.
struct tag_entry {
  uint32_t name;
  uint32_t off;
  uint32_t size;
};
constexpr uint32_t kInline = 0x80000000u;
constexpr uint32_t kNamesMax = 8192;
constexpr size_t kBlockMax = 0x7fffffffu;

// The process's interned tag names. Ids are handed out under the lock and
// never change; a name's text stays where it is for the life of the
// process, so readers take it without the lock.
struct tag_names {
  std::mutex lock;
  std::unordered_map<std::string, uint32_t> ids;
  const char* text[kNamesMax] = {};
  uint32_t count = 0;
};

tag_names& names() {
  static tag_names* n = new tag_names();  // kept to the end: items may be freed after static destructors ran
  return *n;
}

// The name's id, or kInline when the table is full.
uint32_t intern(const char* name) {
  tag_names& n = names();
  std::lock_guard<std::mutex> g(n.lock);
  auto found = n.ids.find(name);
  if (found != n.ids.end()) return found->second;
  if (n.count >= kNamesMax) return kInline;
  auto ins = n.ids.emplace(name, n.count).first;
  n.text[n.count] = ins->first.c_str();
  return n.count++;
}

}  // namespace

struct meta_tag_list::block {
  uint32_t count;
  uint32_t entry_cap;
  uint32_t used;
  uint32_t byte_cap;
  tag_entry* entries() { return reinterpret_cast<tag_entry*>(this + 1); }
  const tag_entry* entries() const { return reinterpret_cast<const tag_entry*>(this + 1); }
  char* bytes() { return reinterpret_cast<char*>(entries() + entry_cap); }
  const char* bytes() const { return reinterpret_cast<const char*>(entries() + entry_cap); }
  const char* name_of(const tag_entry& e) const {
    return (e.name & kInline) ? bytes() + (e.name & ~kInline) : names().text[e.name];
  }
};

namespace {

// A block with room for entry_cap entries and byte_cap bytes holding what
// old holds (old is freed); nullptr when memory is short.
meta_tag_list::block* regrow(meta_tag_list::block* old, uint32_t entry_cap, uint32_t byte_cap) {
  size_t total = sizeof(meta_tag_list::block) + entry_cap * sizeof(tag_entry) + byte_cap;
  auto* b = static_cast<meta_tag_list::block*>(malloc(total));
  if (!b) return nullptr;
  b->count = old ? old->count : 0;
  b->used = old ? old->used : 0;
  b->entry_cap = entry_cap;
  b->byte_cap = byte_cap;
  if (old) {
    memcpy(b->entries(), old->entries(), old->count * sizeof(tag_entry));
    memcpy(b->bytes(), old->bytes(), old->used);
    free(old);
  }
  return b;
}

}  // namespace

meta_tag_list::~meta_tag_list() { free(block_); }

meta_tag_list& meta_tag_list::operator=(meta_tag_list&& o) noexcept {
  if (this != &o) {
    free(block_);
    block_ = o.block_;
    o.block_ = nullptr;
  }
  return *this;
}

int meta_tag_push(meta_tag_list* list, const char* name, const void* value, int size) {
  if (!list || !name || !value || size < 0) return -22;
  // Text tags (the probe's keys) share interned names; binary ones (the
  // thumbnail cache, named by each request) keep theirs inline.
  uint32_t id = size == 0 ? intern(name) : kInline;
  size_t name_len = id == kInline ? strlen(name) + 1 : 0;
  size_t value_len = size == 0 ? strlen(static_cast<const char*>(value)) + 1 : static_cast<size_t>(size);
  meta_tag_list::block* b = list->block_;
  size_t used = b ? b->used : 0;
  size_t count = b ? b->count : 0;
  if (used + name_len + value_len > kBlockMax || count >= kBlockMax / sizeof(tag_entry)) return -12;
  if (!b || b->count == b->entry_cap || used + name_len + value_len > b->byte_cap) {
    uint32_t entry_cap = b ? b->entry_cap : 0;
    uint32_t byte_cap = b ? b->byte_cap : 0;
    if (count == entry_cap) entry_cap = static_cast<uint32_t>(std::max<size_t>(4, count * 2));
    if (used + name_len + value_len > byte_cap)
      byte_cap = static_cast<uint32_t>(std::min(kBlockMax, std::max<size_t>({64, used * 2, used + name_len + value_len})));
    meta_tag_list::block* grown = regrow(b, entry_cap, byte_cap);
    if (!grown) return -12;
    list->block_ = b = grown;
  }
  tag_entry e{id, 0, static_cast<uint32_t>(value_len)};
  if (id == kInline) {
    e.name = kInline | b->used;
    memcpy(b->bytes() + b->used, name, name_len);
    b->used += static_cast<uint32_t>(name_len);
  }
  e.off = b->used;
  memcpy(b->bytes() + b->used, value, value_len);
  b->used += static_cast<uint32_t>(value_len);
  b->entries()[b->count++] = e;
  return 0;
}

void meta_tag_compact(meta_tag_list* list) {
  meta_tag_list::block* b = list ? list->block_ : nullptr;
  if (!b || (b->count == b->entry_cap && b->used == b->byte_cap)) return;
  meta_tag_list::block* fit = regrow(nullptr, b->count, b->used);
  if (!fit) return;
  fit->count = b->count;
  fit->used = b->used;
  memcpy(fit->entries(), b->entries(), b->count * sizeof(tag_entry));
  memcpy(fit->bytes(), b->bytes(), b->used);
  free(b);
  list->block_ = fit;
}

const char* meta_tag_find(const meta_tag_list* list, const char* name, int* size) {
  if (!list || !name || !list->block_) return nullptr;
  const meta_tag_list::block* b = list->block_;
  for (uint32_t i = b->count; i-- > 0;) {
    const tag_entry& e = b->entries()[i];
    if (strcmp(b->name_of(e), name) == 0) {
      if (size) *size = static_cast<int>(e.size);
      return b->bytes() + e.off;
    }
  }
  return nullptr;
}

const char* meta_tag_get(const meta_tag_list* tags, char kind, const char* name, int* size) {
  if (!tags) return nullptr;
  if (kind == 'f') return meta_tag_find(&tags[META_TAGS_FORMAT], name, size);
  if (kind == 't') return meta_tag_find(&tags[META_TAGS_THUMBS], name, size);
  for (int i = 0; i < META_TAG_STREAMS; ++i) {
    const char* type = meta_tag_find(&tags[i], "codec_type", nullptr);
    if (type && type[0] == kind) return meta_tag_find(&tags[i], name, size);
  }
  return nullptr;
}

void meta_tags_free(meta_tag_list* list) {
  if (list) *list = meta_tag_list();
}

void meta_tags_free_all(meta_tag_list* tags) {
  if (!tags) return;
  for (int i = 0; i < META_TAG_LISTS; ++i) meta_tags_free(&tags[i]);
}

namespace {

// key=value with the quoted form first: a quoted value runs to the next
// double quote, an unquoted one to the end of the line.
bool split_key_value(std::string_view rest, std::string& key, std::string& value) {
  size_t eq = rest.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  key.assign(rest.substr(0, eq));
  std::string_view v = rest.substr(eq + 1);
  if (!v.empty() && v[0] == '"') {
    size_t close = v.find('"', 1);
    if (close != std::string_view::npos) {
      value.assign(v.substr(1, close - 1));
      return true;
    }
  }
  value.assign(v.substr(0, v.find_first_of("\r\n")));
  return true;
}

constexpr std::string_view kStreamPrefix = "streams.stream.";
constexpr std::string_view kFormatPrefix = "format.";

// 1 parsed into list/key/value, 0 a stream number out of range (ignored),
// -1 no known form.
int parse_desc_line(std::string_view line, int& list, std::string& key, std::string& value) {
  if (line.starts_with(kStreamPrefix)) {
    size_t p = kStreamPrefix.size();
    size_t digits = 0;
    long n = 0;
    while (p + digits < line.size() && isdigit(static_cast<unsigned char>(line[p + digits]))) {
      if (n < 1000000) n = n * 10 + (line[p + digits] - '0');
      ++digits;
    }
    if (digits > 0 && p + digits < line.size() && line[p + digits] == '.' &&
        split_key_value(line.substr(p + digits + 1), key, value)) {
      // Only 32 stream lists exist; later streams are not served.
      if (n >= META_TAG_STREAMS) return 0;
      list = static_cast<int>(n);
      return 1;
    }
  }
  if (line.starts_with(kFormatPrefix) && split_key_value(line.substr(kFormatPrefix.size()), key, value)) {
    list = META_TAGS_FORMAT;
    return 1;
  }
  return -1;
}

}  // namespace

int meta_data_load(const char* path, meta_tag_list* tags) { return meta_data_load_at(AT_FDCWD, path, tags); }

int meta_data_load_at(int dirfd, const char* name, meta_tag_list* tags) {
  std::string data;
  if (!utils_read_whole_at(dirfd, name, data)) return -2;
  std::string key, value;
  std::string_view rest(data);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) continue;
    int list = -1;
    int p = parse_desc_line(line, list, key, value);
    if (p < 0) {
      log_msg(LOG_ERROR, "meta_data_load: WARNING! UNPARSABLE TAG [%s]\n", std::string(line).c_str());
    } else if (p > 0 && meta_tag_push(&tags[list], key.c_str(), value.c_str(), 0) == -12) {
      log_msg(LOG_ERROR, "meta_data_load: ERROR: NO MEMORY!\n");
    }
  }
  for (int i = 0; i < META_TAG_LISTS; ++i) meta_tag_compact(&tags[i]);
  return 0;
}

double meta_item_duration(const meta_tag_list* tags) {
  const char* values[3] = {meta_tag_get(tags, 'f', "duration", nullptr),
                           meta_tag_get(tags, 'v', "duration", nullptr),
                           meta_tag_get(tags, 'a', "duration", nullptr)};
  bool any = false;
  double best = 0;
  if (!tags) return 0;
  for (const char* v : values) {
    if (!v) continue;
    double d = strtod(v, nullptr);
    if (std::isnan(d)) d = 0;  // a NaN would break the ordering of the search
    if (!any || d < best) best = d;
    any = true;
  }
  return best;
}
