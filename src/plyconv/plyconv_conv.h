// One conversion of the import daemon: the playlist-name rule, the writer of
// the daemon's input format, then the source file deleted after success or
// moved to the error folder after a failure.
#pragma once
#include <string>

#include "plyconv_daemon_opts.h"

// Converts src/name; 0 or a negative error.
int ply_conv(const plyconv_opts& o, const std::string& name);

// The writers of the five input formats: each reads src/name and writes its
// ply file into dst. 0, or the negative error of the reader, of the output,
// or -2 when the input gave no event.
int ply_conv_chyro(const plyconv_opts& o, const std::string& name);
int ply_conv_landscape(const plyconv_opts& o, const std::string& name);
int ply_conv_tarvix_epg(const plyconv_opts& o, const std::string& name);
int ply_conv_oxacvs(const plyconv_opts& o, const std::string& name);
int ply_conv_oxacvs2(const plyconv_opts& o, const std::string& name);

// Moves a failed file into the error folder, replacing an older file of that
// name there: a rename, or across file systems a copy that is synced before
// the source goes. 0, or the negative error; the source then stays.
int plyconv_move_to_error(const plyconv_opts& o, const std::string& name);
