// The engine's instance record: everything VantrelIO keeps lives here or is
// reached from here. One record per process, made by io_ctx_new.
#pragma once
#include <framework/mlt.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "instance.h"
#include "opts.h"

inline constexpr const char* IO_PROGRAM = "VantrelIO";
inline constexpr const char* IO_VERSION = "v1.2-1001-g93a5c2c";

// Texts taken from the command line are cut to this many bytes.
inline constexpr size_t IO_TEXT_MAX = 4095;
inline constexpr int IO_MULTICAST_MAX = 10;
inline constexpr int IO_PLUGINS_MAX = 32;
inline constexpr int IO_PRESETS_MAX = 62;

// Preset flags offered through enc_mask.
inline constexpr int IO_PRESET_NVENC = 1;
inline constexpr int IO_PRESET_10BITS = 2;

// Engine status.
enum io_status { IO_IDLE = 0, IO_PLAYING = 1, IO_RECORD_CUED = -1, IO_RECORDING = -2 };

struct io_preset {
  std::string name;  // last path component of the preset file, e.g. "XDCAMHD422.mxf"
  std::string desc;  // the preset's "meta.preset.name"
  int flags = 0;     // IO_PRESET_10BITS | IO_PRESET_NVENC
};

struct io_mode {
  std::string name;  // MLT profile name
  std::string desc;
  std::vector<io_preset> presets;
};

struct core_ctx;
struct ctl_object;
struct trig_object;

struct io_plugin {
  std::string path;
  void* handle = nullptr;
};

struct io_ctx : service_instance_base {  // the engine mutex is at the head
  // MLT properties are not safe for a reader while another thread sets
  // them: every read and write of the settings goes through the io_setting
  // functions below, which hold this lock.
  mlt_properties settings = nullptr;
  std::mutex settings_lock;
  std::string settings_path;
  std::vector<io_mode> modes;
  core_ctx* core = nullptr;
  std::string video_device;
  std::string lib_endpoint = "127.0.0.1:8000";
  std::string lib_url;
  ctl_object* ctl = nullptr;
  long long port = 8001;
  int loop = 0;
  bool watchdog = false;
  common_opts common;  // affinity, realtime io and cpu, debug, demonize, log file and rotation
  pid_t child_pid = 0;  // written by the child runner, read by the signal thread
  std::atomic<int>* stop_counter = nullptr;
  std::string options_file;
  int status = IO_IDLE;
  int generation = 0;
  std::vector<std::string> multicast;
  trig_object* trig = nullptr;
  std::string tee_profile, tee_preset, tee_amp, tee_target;
  // Shared with the timecode filters running on MLT's threads.
  std::atomic<int> timecode_started{0};
  std::atomic<int> timecode_frames{0};
  std::atomic<int> timecode_start{0};
  long long playback_threads = 0;
  std::string ltc_path = "/Vantrel/runtime/ltc";
  std::vector<io_plugin> plugins;
  std::string numa_nodes;
  int enc_mask = IO_PRESET_10BITS;
  int disable_ndi_prv = 0;
  int probe_producer_frame = 0;
};

// Allocates the record with every default and the mode table. -22 for a
// null owner, -12 when memory is short.
int io_ctx_new(io_ctx** owner);

// Text of a settings key, "" when missing.
std::string io_setting(io_ctx* ctx, const char* key);
int io_setting_int(io_ctx* ctx, const char* key);
// Sets keys to values, all under one hold of the settings lock.
void io_setting_set(io_ctx* ctx, std::initializer_list<std::pair<const char*, std::string>> values);
// A copy of every (name, value) in stored order.
std::vector<std::pair<std::string, std::string>> io_settings_copy(io_ctx* ctx);
