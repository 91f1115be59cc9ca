// A hash index from a key to the items that have it. Keys are views of an
// item's own path (the whole path, or the path without its extension),
// which never changes while the item is indexed. Open addressing with
// linear probing in one array of 16-byte slots: a lookup reads one short
// run of slots and looks at an item only when the hash and the length of
// its key match, so a library of 100,000 items costs about as few memory
// reads per lookup as one of 10,000.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

struct meta_item;

// The first byte of the item's path (its keys are prefixes of it).
const char* meta_index_key(const meta_item* item);

class meta_index {
 public:
  void add(std::string_view key, meta_item* item);
  // Removes that item under that key; nothing when it is not there.
  void remove(std::string_view key, meta_item* item);
  // fn(meta_item*) for every item with that key, in no set order.
  template <class Fn>
  void for_each(std::string_view key, Fn&& fn) const {
    if (count_ == 0) return;
    uint32_t h = hash(key);
    size_t mask = slots_.size() - 1;
    for (size_t i = h & mask; slots_[i].item; i = (i + 1) & mask) {
      const slot& s = slots_[i];
      if (s.hash == h && s.len == key.size() && memcmp(meta_index_key(s.item), key.data(), key.size()) == 0)
        fn(s.item);
    }
  }
  bool contains(std::string_view key) const;
  size_t size() const { return count_; }
  void clear();

 private:
  struct slot {
    uint32_t hash = 0;
    uint32_t len = 0;
    meta_item* item = nullptr;  // nullptr: free
  };
  static uint32_t hash(std::string_view key);
  void grow();
  std::vector<slot> slots_;
  size_t count_ = 0;
};
