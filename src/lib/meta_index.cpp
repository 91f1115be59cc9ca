#include "meta_index.h"

#include <functional>

#include "lib_ctx.h"

const char* meta_index_key(const meta_item* item) { return item->path.data(); }

uint32_t meta_index::hash(std::string_view key) {
  size_t h = std::hash<std::string_view>()(key);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

void meta_index::grow() {
  std::vector<slot> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, slot{});
  size_t mask = slots_.size() - 1;
  for (const slot& s : old) {
    if (!s.item) continue;
    size_t i = s.hash & mask;
    while (slots_[i].item) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void meta_index::add(std::string_view key, meta_item* item) {
  // At most half full: probe runs stay a few slots long.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  uint32_t h = hash(key);
  size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i].item) i = (i + 1) & mask;
  slots_[i] = slot{h, static_cast<uint32_t>(key.size()), item};
  ++count_;
}

void meta_index::remove(std::string_view key, meta_item* item) {
  if (count_ == 0) return;
  uint32_t h = hash(key);
  size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i].item && !(slots_[i].item == item && slots_[i].hash == h && slots_[i].len == key.size()))
    i = (i + 1) & mask;
  if (!slots_[i].item) return;
  --count_;
  // Backward shift: later members of the run that may live in the freed
  // slot move up, so no run is ever broken by a hole.
  for (;;) {
    slots_[i] = slot{};
    size_t k = i;
    for (;;) {
      k = (k + 1) & mask;
      if (!slots_[k].item) return;
      size_t home = slots_[k].hash & mask;
      bool stays = k > i ? (home > i && home <= k) : (home > i || home <= k);
      if (!stays) break;
    }
    slots_[i] = slots_[k];
    i = k;
  }
}

bool meta_index::contains(std::string_view key) const {
  bool found = false;
  for_each(key, [&found](meta_item*) { found = true; });
  return found;
}

void meta_index::clear() {
  std::vector<slot>().swap(slots_);
  count_ = 0;
}
