/*
 * Keeps the journal as a ring with the newest entry at the head, so a push overwrites the oldest
 * slot and moves no strings.
 */
#include "amend.h"

#include "utf8.h"

void amend_push(lib_ctx* ctx, char op, const std::string& path) {
  std::string entry;
  entry.reserve(path.size() + 1);
  entry += op;
  entry += path;
  // The operation character counts towards the limit.
  utf8_cut(entry, AMEND_ENTRY_MAX);
  // A ring: moving the head is the shift of every older entry by one.
  ctx->journal_head = (ctx->journal_head + AMEND_SIZE - 1) % AMEND_SIZE;
  ctx->journal[ctx->journal_head] = std::move(entry);
  ++ctx->amend_idx;
}

void amend_push_locked(lib_ctx* ctx, char op, const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  amend_push(ctx, op, path);
}

const std::string& amend_entry(const lib_ctx* ctx, int i) {
  static const std::string empty;
  if (i < 0 || i >= AMEND_SIZE) return empty;
  // With the head at 255, entry 1 is in slot (255 + 1) % 256 = 0.
  return ctx->journal[(ctx->journal_head + static_cast<size_t>(i)) % AMEND_SIZE];
}

std::vector<std::string> amend_list(lib_ctx* ctx, int max) {
  std::vector<std::string> out;
  std::lock_guard<std::recursive_mutex> g(ctx->lib_lock);
  // A zero or negative max gives an empty list.
  int n = max < AMEND_SIZE ? max : AMEND_SIZE;
  for (int i = 0; i < n; ++i) {
    const std::string& e = amend_entry(ctx, i);
    if (!e.empty()) out.push_back(e);
  }
  return out;
}
