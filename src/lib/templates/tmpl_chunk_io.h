// File access shared by the chunk operations of the template store. Every
// template directory and chunk is reached beneath the store's root: a name
// or link that leads out of it is refused (-13).
#pragma once
#include <string>

#include "beneath.h"

// A template directory opened beneath the store's root.
struct tmpl_dir {
  std::string root;
  std::string name;  // relative to root
  UniqueFd fd;       // the directory itself, for renames and removals inside it
};

// 0; -22 for a refused name or anything but a directory; BENEATH_OUTSIDE
// for a name that leads out of the root; -errno when it cannot be reached.
int tmpl_dir_open(const std::string& root, const std::string& name, tmpl_dir* dir);
// "NN" for chunk n.
std::string tmpl_chunk_name(int n);

// Reads the whole file of the template. 0, -ENOENT (or another -errno) when
// it cannot be opened, -EISDIR for anything but a regular file.
int tmpl_chunk_read(const tmpl_dir& dir, const std::string& file, std::string* bytes);
// Creates the file in the template (truncating, never through a link),
// writes bytes whole and fsyncs: 0 or -errno. A failed write removes the
// file again.
int tmpl_chunk_write(const tmpl_dir& dir, const std::string& file, const std::string& bytes);
// Removes the chunk files "00".."63" from chunk "from" on (and our own
// "NN.tmp" files); missing ones are fine.
void tmpl_chunks_unlink(const tmpl_dir& dir, int from);
// fsyncs the template directory, so renames inside it last.
void tmpl_dir_sync(const tmpl_dir& dir);
