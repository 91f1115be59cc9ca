/*
 * Keeps the engine's persistent settings and finds the encoding presets for each video mode.
 * settings_init_modes should run before settings_init, because the default "enc" is taken from the
 * first preset of the first mode. Presets come from symbolic links in one directory per mode: the
 * link name sets the order, the target gives the preset name, and the target's properties give its
 * description and flags. Settings live in one MLT properties object guarded by settings_lock,
 * which is not recursive, so functions that take it must not be called while it is held.
 */
#include "io_settings.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fileio.h"
#include "log.h"
#include "utils.h"

// The order matters: io_ctx_new copies the rows in turn, and settings_init uses the first one as
// the default mode. The names also serve as directory names under "_modes".
const io_mode_row IO_MODE_TABLE[] = {
    {"atsc_1080i_50", "HD1080 (50i)"},     {"dv_pal", "SD PAL (4:3)"},
    {"dv_pal_wide", "SD PAL (16:9)"},      {"dv_ntsc", "SD NTSC (4:3)"},
    {"dv_ntsc_wide", "SD NTSC (16:9)"},    {"atsc_720p_50", "HD 720p50"},
    {"atsc_1080p_25", "HD1080 (25p)"},     {"uhd_2160p_50", "UHD2160 (50p)"},
    {"audio_only", "AUDIO ONLY"},          {"atsc_1080i_5994", "HD1080 (59.94i)"},
};
const int IO_MODE_COUNT = sizeof IO_MODE_TABLE / sizeof IO_MODE_TABLE[0];

namespace {

const char* kModesFn = "settings_init_modes";

// Defaults written after "VantrelIO", "mode" and "enc", in this order.
const char* const kDefaults[][2] = {
    {"playback_consumer_buffer", "10"}, {"playback_consumer_prefill", "10"},
    {"playback_consumer_preroll", "12"}, {"record_channels_conf", "0"},
    {"record_producer_buffer", "50"},   {"record_channels_map", "01234567"},
    {"playback_osd", ""},               {"keyer", "0"},
    {"record_timecode_src", "0"},       {"playback_timecode_src", "0"},
};

// One preset link as found in a mode directory; path is that of the link itself, not of its
// target.
struct found_link {
  std::string link_name;
  std::string path;
};

// Reads one mode directory: the symbolic links that become its presets.
std::vector<found_link> scan_mode_dir(const std::string& dir) {
  std::vector<found_link> links;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    log_msg(LOG_ERROR, "%s: failed to open dir %s: r=%d", kModesFn, dir.c_str(), -errno);
    return links;
  }
  while (struct dirent* e = readdir(d)) {
    // Skips "." and ".." along with hidden files.
    if (e->d_name[0] == '.') continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    // lstat looks at the link itself; stat would follow it and the symlink test below would fail
    // for every link. A dangling link therefore passes here and is dealt with in read_preset.
    if (lstat(path.c_str(), &st) != 0) {
      log_msg(LOG_ERROR, "%s: stat(%s) failed with %d", kModesFn, path.c_str(), -errno);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      log_msg(LOG_ERROR, "%s: file(%s) is not symlink", kModesFn, path.c_str());
      continue;
    }
    links.push_back({e->d_name, path});
  }
  closedir(d);
  log_msg(LOG_INFO, "%s: found %d presets", kModesFn, static_cast<int>(links.size()));
  // readdir gives no fixed order. Sorting by link name makes the preset order repeatable, and with
  // it the default preset and which ones fall past the limit. The comparison is by bytes, so "10"
  // comes before "2".
  std::sort(links.begin(), links.end(),
            [](const found_link& a, const found_link& b) { return strcmp(a.link_name.c_str(), b.link_name.c_str()) < 0; });
  return links;
}

// Always returns a preset, even if the target cannot be read: it then has no flags and its
// description is the link's path. For a link /p/dv_pal/01 to ../../enc/a.mxf, the file loaded is
// /p/dv_pal/../../enc/a.mxf and the final name is a.mxf.
io_preset read_preset(const found_link& link) {
  io_preset p;
  char target[4096];
  ssize_t n = readlink(link.path.c_str(), target, sizeof target - 1);
  // readlink adds no terminating zero, so the string is built from the returned length. If it
  // fails, the link's own path stands in for the target.
  p.name = n > 0 ? std::string(target, static_cast<size_t>(n)) : link.path;
  // A relative target is relative to the mode directory.
  std::string file = (!p.name.empty() && p.name[0] == '/') ? p.name : link.path.substr(0, link.path.rfind('/') + 1) + p.name;
  p.desc = link.path;
  mlt_properties props = mlt_properties_load(file.c_str());
  struct stat st;
  // The stat catches a target that does not exist even when the load returned an object.
  if (!props || stat(file.c_str(), &st) != 0) {
    log_msg(LOG_ERROR, "%s: mlt_properties_load(%s) failed", kModesFn, file.c_str());
  } else {
    const char* name = mlt_properties_get(props, "meta.preset.name");
    if (name) {
      p.desc = name;
    } else {
      log_msg(LOG_ERROR, "%s: preset file %s has no meta.preset.name property", kModesFn, file.c_str());
    }
    // Only the presence of the property counts, so a value of 0 sets the flag too.
    if (mlt_properties_get(props, "meta.preset.10bits")) p.flags |= IO_PRESET_10BITS;
    if (mlt_properties_get(props, "meta.preset.nvenc")) p.flags |= IO_PRESET_NVENC;
  }
  if (props) mlt_properties_close(props);
  // Done last, because the full target was needed above to locate the file.
  size_t slash = p.name.rfind('/');
  if (slash != std::string::npos) p.name = p.name.substr(slash + 1);
  return p;
}

bool is_dir(const std::string& path) {
  struct stat st;
  // stat follows links, so a symbolic link to a directory is accepted.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string settings_text(mlt_properties settings) {
  std::string out;
  int n = settings ? mlt_properties_count(settings) : 0;
  for (int i = 0; i < n; ++i) {
    const char* name = mlt_properties_get_name(settings, i);
    const char* value = mlt_properties_get_value(settings, i);
    // An entry without a name or a value is left out of the text.
    if (!name || !value) continue;
    out += name;
    out += '=';
    out += value;
    out += '\n';
  }
  return out;
}

int settings_init(io_ctx* ctx) {
  if (!ctx) return -22;
  {
    // This block ends before the defaults are written, since io_setting_set and settings_save take
    // the same lock and would deadlock inside it.
    std::lock_guard<std::mutex> lk(ctx->settings_lock);
    ctx->settings = mlt_properties_load(ctx->settings_path.c_str());
    if (!ctx->settings) ctx->settings = mlt_properties_new();
    if (!ctx->settings) return -12;
    // The program's own key marks a file that already has its defaults, so stored values are left
    // as they are.
    if (mlt_properties_get(ctx->settings, IO_PROGRAM)) return 0;
  }
  log_msg(LOG_INFO, "settings_init: creating default settings");
  const io_mode& row0 = ctx->modes.at(0);
  io_setting_set(ctx, {{IO_PROGRAM, IO_VERSION},
                       {"mode", row0.name},
                       {"enc", row0.presets.empty() ? "XDCAMHD422.mxf" : row0.presets[0].name}});
  int r = settings_save(ctx);
  for (const auto& kv : kDefaults) io_setting_set(ctx, {{kv[0], kv[1]}});
  int r2 = settings_save(ctx);
  // Both saves are attempted, and the first error is the one reported.
  return r ? r : r2;
}

int settings_save(io_ctx* ctx) {
  if (!ctx) return -22;
  // The write stays under the lock, so that two saves land in call order.
  std::lock_guard<std::mutex> lk(ctx->settings_lock);
  if (!ctx->settings) return -22;
  int r = utils_atomic_write(ctx->settings_path, settings_text(ctx->settings), 0644);
  if (r) log_msg(LOG_ERROR, "settings_save: writing %s failed, r=%d", ctx->settings_path.c_str(), r);
  return r;
}

int settings_close(io_ctx* ctx) {
  if (!ctx) return -22;
  std::lock_guard<std::mutex> lk(ctx->settings_lock);
  if (ctx->settings) mlt_properties_close(ctx->settings);
  // With the pointer cleared, later reads give empty results, settings_save returns -22, and a
  // second close does nothing.
  ctx->settings = nullptr;
  return 0;
}

bool settings_pair_acceptable(const std::string& key, const std::string& value) {
  // An "=" is allowed in a value: key "a" with value "b=c" passes, while key "a=b" does not.
  return key.find_first_of("\r\n=") == std::string::npos && value.find_first_of("\r\n") == std::string::npos;
}

int settings_init_modes(io_ctx* ctx) {
  if (!ctx) return -22;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    int r = -errno;
    log_msg(LOG_ERROR, "%s: readlink failed with r=%d", kModesFn, r);
    return r;
  }
  exe[n] = '\0';
  std::string dir(exe);
  // Keeps the trailing slash that settings_init_modes_from relies on when it appends a relative
  // path: /x/bin/app becomes /x/bin/.
  dir.erase(dir.rfind('/') + 1);
  return settings_init_modes_from(ctx, dir);
}

int settings_init_modes_from(io_ctx* ctx, const std::string& exe_dir) {
  if (!ctx) return -22;
  std::string modes_dir;
  // The first existing directory wins, so a tree beside the executable's directory is preferred to
  // one inside it.
  for (const char* rel : {"../presets/_modes", "presets/_modes"}) {
    std::string probe = exe_dir + rel;
    log_msg(LOG_INFO, "%s: probing %s", kModesFn, probe.c_str());
    if (is_dir(probe)) {
      modes_dir = probe;
      break;
    }
  }
  if (modes_dir.empty()) {
    log_msg(LOG_ERROR, "%s: failed to find _modes dir", kModesFn);
    return -2;
  }
  for (auto& mode : ctx->modes) {
    std::string dir = modes_dir + "/" + mode.name;
    log_msg(LOG_INFO, "%s: searching in %s ...", kModesFn, dir.c_str());
    // Clearing first lets the scan be repeated without duplicates. A mode whose directory cannot
    // be opened ends up with no presets, and the function still returns 0.
    mode.presets.clear();
    for (const auto& link : scan_mode_dir(dir)) {
      if (static_cast<int>(mode.presets.size()) >= IO_PRESETS_MAX) {
        log_msg(LOG_ERROR, "%s: too many presets in %s, [%s] skipped", kModesFn, dir.c_str(), link.link_name.c_str());
        continue;
      }
      mode.presets.push_back(read_preset(link));
    }
  }
  return 0;
}

// Test the result for a negative value before testing flag bits: -2 and -22 both have the
// IO_PRESET_10BITS bit set. A preset that is found gives 0 to 3.
int settings_preset_flags(io_ctx* ctx, const char* mode, const char* preset) {
  if (!ctx || !mode || !preset) return -22;
  for (const auto& m : ctx->modes) {
    if (m.name != mode) continue;
    for (const auto& p : m.presets) {
      if (p.name == preset) return p.flags;
    }
  }
  return -2;
}
