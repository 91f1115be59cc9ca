// File access shared by the chunk operations of the template store.
#pragma once
#include <string>

// Reads a whole chunk file. 0, -ENOENT (or another -errno) when it cannot be
// opened, -EISDIR for anything but a regular file.
int tmpl_chunk_read(const std::string& path, std::string* bytes);
// Creates path (truncating), writes bytes whole and fsyncs: 0 or -errno.
// A failed write removes the file again.
int tmpl_chunk_write(const std::string& path, const std::string& bytes);
// Removes the chunk files "00".."63" of dir (and our own "NN.tmp" files);
// missing ones are fine.
void tmpl_chunks_unlink(const std::string& dir, int from);
