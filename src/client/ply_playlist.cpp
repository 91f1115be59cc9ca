/*
 * Edits a playlist kept as a vector of event pointers, where each entry owns a reference that
 * delete, clear and destroy drop. Insert and replace store clones, so callers keep their own
 * event, and the line variants release the event they parsed. Bulk deletes mark events with start
 * -1 and then sweep them out. Edits raise amend, failures return negative errno values, and no
 * function here takes a lock.
 */
#include "ply_playlist.h"

#include <cerrno>
#include <new>

namespace {

// Deletes every event marked with start -1, rescanning the same position
// after each deletion.
void delete_marked(ply* p) {
  for (int i = 0; i < p->count();) {
    if (p->items[static_cast<size_t>(i)]->start == -1)
      ply_delete(p, i);
    else
      ++i;
  }
}

bool in_range(const ply* p, int index) { return index >= 0 && index < p->count(); }

}  // namespace

int ply_new(ply** out) {
  if (!out) return -EINVAL;
  *out = nullptr;
  *out = new (std::nothrow) ply();
  return *out ? 0 : -ENOMEM;
}

int ply_destroy(ply** p) {
  if (!p || !*p) return -EINVAL;
  for (vantrelbox_event*& ev : (*p)->items) vantrelbox_event_unref(&ev);
  delete *p;
  *p = nullptr;
  return 0;
}

// amend is not copied. On failure the partial copy is destroyed and *out is null again.
int ply_clone(const ply* p, ply** out) {
  if (!p || !out) return -EINVAL;
  int r = ply_new(out);
  if (r) return r;
  try {
    (*out)->items.reserve(p->items.size());
    for (const vantrelbox_event* ev : p->items) {
      vantrelbox_event* c = vantrelbox_event_clone(ev);
      if (!c) throw std::bad_alloc();
      (*out)->items.push_back(c);
    }
  } catch (const std::bad_alloc&) {
    ply_destroy(out);
    return -ENOMEM;
  }
  return 0;
}

int ply_insert(ply* p, const vantrelbox_event* ev, int index, int keep_runtime) {
  if (!p || !ev) return -EINVAL;
  // Once the first event carries the play-sent flag, nothing may be put in front of it; a negative
  // index passes, as it appends.
  if (!p->items.empty() && (p->items[0]->flags & VANTRELBOX_FLAG_PLAY_SENT) && index == 0) return -ENOENT;
  vantrelbox_event* c = vantrelbox_event_clone(ev);
  if (!c) return -ENOMEM;
  if (!keep_runtime) {
    c->start = 0;
    c->flags = 0;
  }
  // With 3 events, index 1 inserts before the second, while -1, 3 or 9 append and return 3.
  if (index < 0 || index >= p->count()) index = p->count();
  try {
    p->items.insert(p->items.begin() + index, c);
  } catch (const std::bad_alloc&) {
    vantrelbox_event_unref(&c);
    return -ENOMEM;
  }
  ++p->amend;
  return index;
}

int ply_insert_reset(ply* p, const vantrelbox_event* ev, int index) { return ply_insert(p, ev, index, 0); }

int ply_replace(ply* p, vantrelbox_event* ev, int index, vantrelbox_event** old) {
  if (!p || !ev) return -EINVAL;
  // The reset is made on ev itself, before the index is checked, so the caller's event changes
  // even when -ENOENT is returned.
  ev->start = 0;
  ev->flags = 0;
  if (!in_range(p, index)) return -ENOENT;
  vantrelbox_event* c = vantrelbox_event_clone(ev);
  if (!c) return -ENOMEM;
  vantrelbox_event*& slot = p->items[static_cast<size_t>(index)];
  // With old given, the slot's reference passes to the caller, who must release it.
  if (old)
    *old = slot;
  else
    vantrelbox_event_unref(&slot);
  slot = c;
  ++p->amend;
  return index;
}

// Takes the entry out without dropping its reference, unlike ply_delete; the caller must already
// hold the pointer.
int ply_remove(ply* p, int index) {
  if (!p || !in_range(p, index)) return -EINVAL;
  p->items.erase(p->items.begin() + index);
  ++p->amend;
  return p->count();
}

int ply_delete(ply* p, int index) {
  if (!p || !in_range(p, index)) return -EINVAL;
  vantrelbox_event_unref(&p->items[static_cast<size_t>(index)]);
  p->items.erase(p->items.begin() + index);
  ++p->amend;
  return p->count();
}

int ply_delete_indexes(ply* p, int n, const int64_t* indexes) {
  if (!p || (n > 0 && !indexes)) return -EINVAL;
  // Marking first keeps the indexes valid: deleting 1 and 3 from A B C D leaves A C, whereas
  // deleting at once would shift D to 2. Duplicates mark once and out-of-range indexes are
  // ignored.
  for (int i = 0; i < n; ++i)
    if (indexes[i] >= 0 && indexes[i] < p->count()) p->items[static_cast<size_t>(indexes[i])]->start = -1;
  delete_marked(p);
  return 0;
}

int ply_delete_range(ply* p, int first, int last) {
  if (!p) return -EINVAL;
  // The range is inclusive and clamped: with 5 events, -2 to 9 becomes 0 to 4.
  if (first < 0) first = 0;
  if (first >= p->count() || last < first) return 0;
  if (last >= p->count()) last = p->count() - 1;
  for (int i = first; i <= last; ++i) {
    vantrelbox_event* ev = p->items[static_cast<size_t>(i)];
    // Events with sys_id 0 are not marked here.
    if (ev->sys_id != 0) ev->start = -1;
  }
  delete_marked(p);
  return 0;
}

int ply_clear(ply* p) {
  if (!p) return -EINVAL;
  for (vantrelbox_event*& ev : p->items) vantrelbox_event_unref(&ev);
  p->items.clear();
  ++p->amend;
  return 0;
}

int ply_insert_line(ply* p, const std::string& line, int index) {
  if (!p) return -EINVAL;
  vantrelbox_event* ev = vantrelbox_event_parse_line(line);
  if (!ev) return -EINVAL;
  int r = ply_insert(p, ev, index, 0);
  // ply_insert stored a clone, so the parsed event is released whether or not it succeeded.
  vantrelbox_event_unref(&ev);
  return r;
}

int ply_replace_line(ply* p, const std::string& line, int index, vantrelbox_event** old) {
  if (!p) return -EINVAL;
  vantrelbox_event* ev = vantrelbox_event_parse_line(line);
  if (!ev) return -EINVAL;
  int r = ply_replace(p, ev, index, old);
  vantrelbox_event_unref(&ev);
  return r;
}

// Returns the index of the first appended event. If an insert fails, the events appended so far
// stay.
int ply_append_all(ply* p, const ply* other) {
  if (!p || !other) return -EINVAL;
  int before = p->count();
  // Index -1 always appends; taking the count first makes appending a
  // playlist to itself copy it once.
  int n = other->count();
  for (int i = 0; i < n; ++i) {
    int r = ply_insert(p, other->items[static_cast<size_t>(i)], -1, 0);
    if (r < 0) return r;
  }
  return before;
}

int ply_find_sys_id(const ply* p, int64_t sys_id) {
  if (!p) return -EINVAL;
  for (int i = 0; i < p->count(); ++i)
    if (p->items[static_cast<size_t>(i)]->sys_id == sys_id) return i;
  return -ENOENT;
}
