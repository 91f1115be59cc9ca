// The recording scheduler's one instance record, its item list and log
// ring, and the list operations on them.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instance.h"
#include "opts.h"
#include "rpc_server.h"
#include "vantrel_sched.h"

constexpr const char* SCHED_PROGRAM = "VantrelSched";
constexpr const char* SCHED_VERSION = "v1.2-1001-g93a5c2c";
constexpr int SCHED_LOG_MAX = 128;
constexpr int SCHED_UPLOADS_MAX = 16;
constexpr int64_t SCHED_HORIZON = 2678400;  // 31 days
constexpr int64_t SCHED_GAP = 6;

struct sched_context : service_instance_base {
  unsigned int port = 0;
  RpcServer* server = nullptr;  // owned
  std::string io;               // engine endpoint "host:port"
  std::string io_url;           // "http://%s/RPC2"
  std::string state_file;
  std::string log_file;
  std::string current_file;     // the recording in progress, for a restart during it
  int id_counter = 0;
  std::vector<vantrel_sched_item> items;
  std::thread worker;
  std::unique_ptr<vantrel_sched_item> curr;  // private copy of the item being recorded
  int curr_status = 0;                      // result of its start: negative when it failed
  std::vector<vantrel_sched_log> logs;      // newest at index 0, at most SCHED_LOG_MAX
  std::string state_dir;
  // Uploads waiting for the library to register their file, oldest first.
  std::deque<vantrel_transfer_request> uploads;
  int64_t last_upload_check = -1;
  common_opts common;
  std::atomic<int>* stop = nullptr;
  std::string options_file;
  // Wall clock in seconds; tests set their own.
  std::function<int64_t()> now;
};

// 0; -22 for a null owner pointer.
int sched_new(sched_context** out);
int sched_free(sched_context** owner);
// Sets the state directory and the three file paths inside it.
void sched_set_state_dir(sched_context* ctx, const std::string& dir);

// Next start of the item at or after now + gap + 61 s, or -1; sets the
// item's min and hour sets from start_time. Day by day; gives exactly what
// the 57-s walk gives.
int64_t crontab_time_search(vantrel_sched_item* it, int64_t now, int64_t horizon, int64_t gap);
// The 57-s walk itself.
int64_t crontab_time_search_walk(vantrel_sched_item* it, int64_t now, int64_t horizon, int64_t gap);

// The list operations; each takes the context mutex.
int sched_add_state(sched_context* ctx, const vantrel_sched_item* it, bool save);
int sched_remove(sched_context* ctx, int id);
int sched_enable(sched_context* ctx, int id, int flag);
void sched_add_log(sched_context* ctx, const vantrel_sched_log* entry, bool save);
// Searches the item's next start again and sets not_found_since.
void sched_item_research(sched_context* ctx, vantrel_sched_item* it, int64_t now);
// The one-line description of logs (at most 255 bytes).
std::string sched_item_text(const vantrel_sched_item* it);
// Local time as "%Y-%m-%d %H:%M:%S" (or the format given).
std::string sched_time_text(int64_t t, const char* format = "%Y-%m-%d %H:%M:%S");

// Files of the state directory: 0 or -errno.
int sched_save_state(sched_context* ctx);
int sched_save_log(sched_context* ctx);
int sched_load_state(sched_context* ctx);
int sched_load_log(sched_context* ctx);
// The current recording: written whenever it starts or changes, removed
// when it is dropped, read once at start.
int sched_save_current(sched_context* ctx, int status);
void sched_remove_current(sched_context* ctx);
// Reads the file into *it and *status: 0, or -errno / -22 when absent or bad.
int sched_load_current(sched_context* ctx, vantrel_sched_item* it, int* status);
// Text field of a line file: cut at 4095 bytes on a character boundary,
// LF and CR become a blank.
std::string sched_field_text(const char* s);

// Worker (recording, stop, uploads).
int sched_start(sched_context* ctx);
int sched_stop(sched_context* ctx);
// One pass of the worker at time now (the context mutex taken inside).
void sched_tick(sched_context* ctx, int64_t now);
// Resumes the recording that "current" names (called by sched_start).
void sched_resume_current(sched_context* ctx);
int sched_curr_run(sched_context* ctx, int64_t now);
int sched_curr_stop(sched_context* ctx);
// Sends every pending upload whose "+object" the journal shows.
void sched_uploads_match(sched_context* ctx, const std::vector<std::string>& journal);
void sched_upload_push(sched_context* ctx, const vantrel_transfer_request& req);

// Control server.
int ctl_init(sched_context* ctx);
int ctl_run(sched_context* ctx);
int ctl_stop(sched_context* ctx);
int ctl_release(sched_context* ctx);
// Answers of the methods, shared by the handlers and the tests.
int sched_expand_curr(sched_context* ctx, int seconds);

// Options: 0, -1 after help or an unknown option, -22 when one is missing.
int opts_parse(sched_context* ctx, int argc, char** argv);
