// The file consumer of one recording: library name, encoding preset,
// channel layout, IMX padding, bit depth.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>

#include "audio_conf.h"
#include "core_record.h"
#include "core_record_bitdepth.h"
#include "core_record_file.h"
#include "imx.h"
#include "log.h"
#include "utils.h"
#include "vantrel_lib.h"
#include "vantrel_transport.h"

namespace {

constexpr const char* kFn = "core_recording_item_new";

// "enc" is settable from outside and names a file beside the program.
bool encoding_name_ok(const std::string& enc) {
  return !enc.empty() && enc != "." && enc != ".." && enc.find('/') == std::string::npos;
}

// The text after the last dot, handed to the library for the file name: "IMX50.mxf" gives "mxf", a
// name without a dot gives an empty string.
std::string extension_of(const std::string& enc) {
  size_t dot = enc.rfind('.');
  return dot == std::string::npos ? std::string() : enc.substr(dot + 1);
}

int channels_row(io_ctx* ctx, const std::string& enc) {
  int row = io_setting_int(ctx, "record_channels_conf");
  if (!audio_conf_table(row)) {
    log_msg(LOG_ERROR, "%s: record_channels_conf=[%d] out of range, using 0", kFn, row);
    row = 0;
  }
  log_msg(LOG_INFO, "core_cue_record: enc=[%s], record_channels_conf=[%d]", enc.c_str(), row);
  // These encodings fix their own row whatever the setting says. The log line above still shows
  // the row before this override; the properties line in core_recording_item_new shows the final
  // one.
  if (enc == "IMX50.mxf") row = 7;
  if (enc == "XDCAMHD422.mxf" || enc == "XDCAMHD422_hwcompat.mxf") row = 6;
  return row;
}

// A file already at the target is never truncated by the cue: the
// recording goes to a hidden sibling with the same extension and replaces
// the target only once it has frames.
std::string temp_sibling(const std::string& target) {
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // "/media/clip.mxf" becomes "/media/.clip.mxf", and a bare "clip.mxf" becomes ".clip.mxf".
  // Staying in the same directory is what lets record_file_finish rename it over the target.
  return dir + "." + base;
}

void attach_channels_map(mlt_consumer consumer, mlt_profile profile, const std::string& map) {
  if (map.empty()) return;
  mlt_filter filter = mlt_factory_filter(profile, "audiomap", nullptr);
  if (!filter) {
    log_msg(LOG_ERROR, "%s: mlt_factory_filter(audiomap) failed", kFn);
    return;
  }
  mlt_properties fp = MLT_FILTER_PROPERTIES(filter);
  // One property per output position, named "0" to "7". A shorter map sets only as many as it has
  // characters, so "1032" sets "0" to "3"; characters past the eighth are ignored.
  for (size_t p = 0; p <= 7 && p < map.size(); ++p) {
    mlt_properties_set_int(fp, std::to_string(p).c_str(), vantrel_audio_map_digit(static_cast<int>(p), map.c_str()));
  }
  mlt_service_attach(MLT_CONSUMER_SERVICE(consumer), filter);
  mlt_filter_close(filter);
}

void set_layout(mlt_properties props, int row) {
  // Used without a null check: channels_row returns a row it found in the table, or 0, 6 or 7, so
  // those three must stay in the table.
  const audio_conf_row* conf = audio_conf_table(row);
  for (const auto& [name, value] : conf->pairs) {
    log_msg(LOG_INFO, "%s: setting [%s][%s]", kFn, name, value);
    mlt_properties_set(props, name, value);
  }
}

std::string local_time_text() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace

// Every failure returns before core->consumer is written, so the caller's pointer is unchanged
// then. On success the old pointer is overwritten without being closed: core_next_record saves it
// first and closes that consumer itself.
int core_recording_item_new(io_ctx* ctx, const char* name, core_ctx* core, const char* cookie) {
  if (!ctx || !core || !name || !core->consumer_profile) return -22;
  const std::string enc = io_setting(ctx, "enc");
  if (!encoding_name_ok(enc)) {
    log_msg(LOG_ERROR, "%s: encoding [%s] refused", kFn, enc.c_str());
    return -22;
  }
  const std::string ext = extension_of(enc);
  // The library writes C strings into these presized buffers; the resizes below cut them at the
  // first null byte so that empty() and later copies see the real length.
  std::string filename(VANTREL_TEXT, '\0'), object(VANTREL_TEXT, '\0');
  int r = vantrel_lib_basename_item(ctx->lib_url.c_str(), name, ext.c_str(), filename.data(), object.data(), nullptr);
  filename.resize(strlen(filename.c_str()));
  object.resize(strlen(object.c_str()));
  // Both 0 and -2 go on: 0 always leads to a temporary sibling below, -2 only if something already
  // lies at the file name.
  if (r != 0 && r != -2) {
    log_msg(LOG_ERROR, "%s: vantrel_lib_basename_item failed, object_name=[%s]", kFn, object.c_str());
    // Callers get a negative error whichever sign the library used: 5 becomes -5.
    return r < 0 ? r : -r;
  }
  log_msg(LOG_INFO, "%s: vantrel_lib_basename_item returned, object_name=[%s], filename=[%s]", kFn, object.c_str(),
          filename.c_str());
  if (filename.empty()) {
    log_msg(LOG_ERROR, "%s: no file name for [%s]", kFn, name);
    return -22;
  }

  const int row = channels_row(ctx, enc);
  struct stat st;
  std::string temp;
  // lstat does not follow links, so even a symbolic link that points nowhere counts as taken and
  // is not written through.
  if (r == 0 || lstat(filename.c_str(), &st) == 0) {
    temp = temp_sibling(filename);
    // A leftover of an earlier run, or anything else at that name, goes:
    // the encoder must not write through it.
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
      log_msg(LOG_ERROR, "%s: unlink(%s) failed, r=%d", kFn, temp.c_str(), -errno);
      return -22;
    }
    log_msg(LOG_INFO, "%s: [%s] exists, recording into [%s]", kFn, filename.c_str(), temp.c_str());
  }
  const std::string& target = temp.empty() ? filename : temp;
  mlt_consumer consumer = mlt_factory_consumer(core->consumer_profile, "avformat", target.c_str());
  if (!consumer) {
    log_msg(LOG_ERROR, "%s:  mlt_factory_consumer('%s', '%s') failed", kFn, "avformat", target.c_str());
    return -22;
  }
  mlt_properties props = MLT_CONSUMER_PROPERTIES(consumer);
  mlt_profile profile = core->consumer_profile;

  core_attach_filter(consumer, profile, "rescale", kFn);
  core_attach_filter(consumer, profile, "fieldorder", kFn);
  imx_attach_padding(consumer, profile);
  // record_file_take reads this name and cookie back at the end; the object name is what gets
  // registered or deleted in the library.
  core_set_object_cookie(MLT_CONSUMER_SERVICE(consumer), object.c_str(), cookie ? cookie : "");

  mlt_properties_set_double(props, "aspect", mlt_profile_dar(profile));
  char preset[PATH_MAX];
  utils_find_near_exe(preset, sizeof preset, enc.c_str(), "presets", "../presets", nullptr);
  mlt_properties_set(props, "properties", preset);
  log_msg(LOG_INFO, "%s: properties=[%s], record_channels_conf=[%d]", kFn, preset, row);

  // Filters take effect in the order they are attached, so the channel map is applied before
  // audiochannels adjusts the channel count.
  core_attach_filter(consumer, profile, "audioconvert", kFn);
  attach_channels_map(consumer, profile, io_setting(ctx, "record_channels_map"));
  set_layout(props, row);
  core_attach_filter(consumer, profile, "audiochannels", kFn);

  mlt_properties_set(props, "meta.attr.creation_time.markup", local_time_text().c_str());
  // Worked out again here because core_next_record builds a file without passing through the
  // capture setup. At 8 bits the image format is left as it stands.
  if (core_sync_record_bitdepth(ctx) == 10) {
    log_msg(LOG_INFO, "%s: will set mlt_image_format=yuv422p16", kFn);
    mlt_properties_set(props, "mlt_image_format", "yuv422p16");
  }
  // The file consumer never drops a frame.
  mlt_properties_set(props, "real_time", "0");
  // Attached after the other filters, so the gate comes last on this consumer. It gets the final
  // name as well as the sibling, and an empty temp means the final name is written directly.
  record_file_attach(consumer, filename, temp);
  core->consumer = consumer;
  return 0;
}
