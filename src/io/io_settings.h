// The settings file (MLT properties text) and the mode table with the
// encoding presets found beside the executable.
#pragma once
#include <string>

#include "io_ctx.h"

// The ten modes in table order (profile name, description).
struct io_mode_row {
  const char* name;
  const char* desc;
};
extern const io_mode_row IO_MODE_TABLE[];
extern const int IO_MODE_COUNT;

// Loads the settings; a file without "VantrelIO" is completed with the
// defaults and saved. 0, or -errno when the file cannot be written.
int settings_init(io_ctx* ctx);
// Writes the settings atomically; 0 or -errno.
int settings_save(io_ctx* ctx);
int settings_close(io_ctx* ctx);
// The settings as "name=value" lines in stored order (the caller holds the
// settings lock).
std::string settings_text(mlt_properties settings);
// Whether a key and value can be stored: the file keeps one setting per
// line, so neither may hold CR or LF, and the key no "=".
bool settings_pair_acceptable(const std::string& key, const std::string& value);

// Fills the presets of every mode from the "_modes" tree beside the
// executable; 0, -errno when the executable's path is unknown, -2 when no
// "_modes" directory exists.
int settings_init_modes(io_ctx* ctx);
// Same, from a given executable directory (with its trailing "/").
int settings_init_modes_from(io_ctx* ctx, const std::string& exe_dir);
// Flags of the first preset of that name in that mode; -2 when none.
int settings_preset_flags(io_ctx* ctx, const char* mode, const char* preset);
