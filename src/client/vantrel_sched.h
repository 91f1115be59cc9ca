// Client calls of the recording scheduler (VantrelSched.*), the file
// transfer service (VantrelFileTransfer.*) and the transcoding service
// (VantrelFileTranscoder.*), and the records they fill.
#pragma once
#include <cstdint>

#include "vantrel_transport.h"

struct vantrel_sched_item {
  int start_time;
  int duration;
  int tc;
  int enabled;
  int id;
  char path[VANTREL_TEXT];
  char title[VANTREL_TEXT];
  int64_t min, hour, day, weekday, month, year;
  int64_t calc;
  char mode[VANTREL_TEXT];
  char enc[VANTREL_TEXT];
  char transfer[VANTREL_TEXT];
  char prefix[VANTREL_TEXT];
  int64_t not_found_since;           // the scheduler's own, never filled here
  char last_record[VANTREL_TEXT];    // the scheduler's own, never filled here
};

struct vantrel_sched_log {
  int64_t start;
  int64_t calc;
  int status;
  int start_time;
  int duration;
  int tc;
  char origin[VANTREL_TEXT];
  char mode[VANTREL_TEXT];
  char enc[VANTREL_TEXT];
  char transfer[VANTREL_TEXT];
  char prefix[VANTREL_TEXT];
};

// The two forms of the reply share one storage area: while idle, status
// and duration read as the two halves of t_next.
struct vantrel_sched_state {
  int result;  // 1 recording, 0 idle
  int64_t t_now;
  char s_now[VANTREL_TEXT];
  union {
    struct {
      int status;
      int duration;
      int64_t t_start;
      int64_t t_end;
      char s_start[VANTREL_TEXT];
      char s_end[40];
    };
    struct {
      int64_t t_next;
      char s_next[VANTREL_TEXT];
    };
  };
};

struct vantrel_transfer_target {
  char id[VANTREL_TEXT];
  char type[VANTREL_TEXT];
  char title[VANTREL_TEXT];
  char host[VANTREL_TEXT];
  char port[VANTREL_TEXT];
  char path[VANTREL_TEXT];
  char login[VANTREL_TEXT];
  char passw[VANTREL_TEXT];
};

struct vantrel_transfer_request {
  int id;
  char target[VANTREL_TEXT];
  int f_import;
  int f_delete;
  char object_local[VANTREL_TEXT];
  char object_remote[VANTREL_TEXT];
  int progress;
  int state;
  char error[VANTREL_TEXT];
  int64_t updated;
  int64_t created;
  char path_local[VANTREL_TEXT];  // the transfer service's own, not in replies
};

struct vantrel_transcode_request {
  int id;
  int64_t updated;
  int64_t created;
  int f_delete;
  char src_object[VANTREL_TEXT];
  char src_local[VANTREL_TEXT];
  char dst_object[VANTREL_TEXT];
  char dst_local[VANTREL_TEXT];
  char in[VANTREL_TEXT];
  char dur[VANTREL_TEXT];
  char factory[VANTREL_TEXT];
  char profile[VANTREL_TEXT];
  char audio_map[VANTREL_TEXT];
  int audio_conf;
  int progress;
  int state;
  char error[VANTREL_TEXT];
  char timecode[VANTREL_TEXT];
  char osd[VANTREL_TEXT];
  char transfer_target[VANTREL_TEXT];
  int transfer_f_delete;
};

// Decodes a schedule item into a new zeroed record (free()); 0 or -14.
int vantrel_sched_item_decompose(xmlrpc_value* item, vantrel_sched_item** out);

int vantrel_sched_item_add(const char* url, const vantrel_sched_item* item);
int vantrel_sched_item_del(const char* url, int id);
int vantrel_sched_item_enable(const char* url, int id, int enabled);
int vantrel_sched_item_get(const char* url, int id, vantrel_sched_item** out);
// Counted arrays: the caller frees each record, then the array.
int vantrel_sched_item_list(const char* url, vantrel_sched_item*** out);
int vantrel_sched_log_list(const char* url, vantrel_sched_log*** out);
int vantrel_sched_expand_curr(const char* url, int seconds);
int vantrel_sched_get_state(const char* url, vantrel_sched_state* state);

int vantrel_filetransfer_request_add(const char* url, const vantrel_transfer_request* req);
int vantrel_filetransfer_request_del(const char* url, int id);
int vantrel_filetransfer_request_cancel(const char* url, int id);
int vantrel_filetransfer_request_restart(const char* url, int id);
int vantrel_filetransfer_request_get(const char* url, int id, vantrel_transfer_request* req);
// Caller arrays of at least limit records.
int vantrel_filetransfer_requests_list(const char* url, int type, int offset, int limit,
                                       vantrel_transfer_request* reqs);
int vantrel_filetransfer_targets_list(const char* url, int offset, int limit, vantrel_transfer_target* targets);
int vantrel_filetransfer_probe(const char* url, const char* target, const char* remote);
// Text vector to extend: *vec may be NULL.
int vantrel_filetransfer_list(const char* url, const char* target, const char* dir, char*** vec);

int vantrel_filetranscoder_request_add(const char* url, const vantrel_transcode_request* req);
int vantrel_filetranscoder_request_del(const char* url, int id);
int vantrel_filetranscoder_request_cancel(const char* url, int id);
int vantrel_filetranscoder_request_restart(const char* url, int id);
int vantrel_filetranscoder_requests_list(const char* url, int type, int offset, int limit,
                                         vantrel_transcode_request* reqs);
