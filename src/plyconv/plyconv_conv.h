// One conversion of the import daemon: the playlist-name rule, the writer of
// the daemon's input format, then the source file deleted after success or
// moved to the error folder after a failure.
#pragma once
#include <string>

#include "plyconv_daemon_opts.h"
#include "plyconv_queue.h"

// Converts src/name; 0 or a negative error. Only a regular file is read
// (opened without following a link and without waiting on a pipe), and
// the source is taken away (deleted, or moved to the error folder) only
// while it is still the file that was read: a delivery renamed over it in
// the meantime stays for its own conversion. *converted, when given, is
// the file that was read (exists false when none was).
int ply_conv(const plyconv_opts& o, const std::string& name, watch_file_state* converted = nullptr);

// The writers of the five input formats: each reads input (the source
// src/name, as a path to the descriptor the conversion holds) and writes
// its ply file into dst. 0, or the negative error of the reader, of the
// output, or -2 when the input gave no event.
int ply_conv_chyro(const plyconv_opts& o, const std::string& name, const std::string& input);
int ply_conv_landscape(const plyconv_opts& o, const std::string& name, const std::string& input);
int ply_conv_tarvix_epg(const plyconv_opts& o, const std::string& name, const std::string& input);
int ply_conv_oxacvs(const plyconv_opts& o, const std::string& name, const std::string& input);
int ply_conv_oxacvs2(const plyconv_opts& o, const std::string& name, const std::string& input);

// Moves a failed file into the error folder, replacing an older file of that
// name there: a rename, or across file systems a copy that is synced before
// the source goes. 0, or the negative error; the source then stays.
int plyconv_move_to_error(const plyconv_opts& o, const std::string& name);
