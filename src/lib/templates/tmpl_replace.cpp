/*
 * Swaps in new content by moving the old template aside, cloning, and then deleting the backup or
 * moving it back.
 */
#include "tmpl_chunk_io.h"
#include "tmpl_store.h"

int tmpl_replace(const std::string& root, const std::string& tmpl, const std::string& with) {
  if (tmpl_name_check(tmpl) != 0 || tmpl_name_check(with) != 0) return -22;
  tmpl_dir a, b;
  int r = tmpl_dir_open(root, tmpl, &a);
  if (r != 0) return r;
  // Opened before anything moves, so a missing source leaves tmpl untouched.
  r = tmpl_dir_open(root, with, &b);
  if (r != 0) return r;

  std::string backup = tmpl + TMPL_BACKUP_SUFFIX;
  tmpl_del(root, backup);  // a leftover of an earlier failed replace
  r = tmpl_rename(root, tmpl, backup);
  if (r != 0) return r;
  int copied = tmpl_clone(root, with, tmpl);
  if (copied < 0) {
    // tmpl_rename refuses an existing target, so remains must go first.
    tmpl_del(root, tmpl);
    tmpl_rename(root, backup, tmpl);
    return copied;
  }
  tmpl_del(root, backup);
  return copied;
}
