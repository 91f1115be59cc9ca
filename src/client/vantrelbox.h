// The box client: typed calls of the VantrelBox.* namespace, the state
// record every box reply carries, and its encoder and decoder.
#pragma once
#include <xmlrpc-c/base.h>

#include <cstdint>

#include "librefs.h"
#include "vantrelbox_event.h"
#include "vantrelbox_name_filter.h"
#include "xr.h"

struct vantrelbox_state {
  int f_running;
  int64_t amend;
  int64_t count;
  char time[32];
  int64_t er[5];  // event reads: flags, sys_id, start, 0, index
  char curr_remain[32];
  char ply_remain[32];
  int lib_queued_count;
  int lib_absent_count;
  int lib_present_count;
  int ply_stat_flag_range;
  int ply_stat_flag_subclip;
};

// ---- state codec ---------------------------------------------------------

// A new struct with the state's keys in their fixed order ("er" as five <i8>).
xmlrpc_value* vantrelbox_state_build(xmlrpc_env* env, const vantrelbox_state* st);
// Zeroes st, then decodes the reply's "state" member; 0 or -14 (fault in env).
int vantrelbox_state_decompose(xmlrpc_env* env, xmlrpc_value* reply, vantrelbox_state* st);
// The reply's "result" (-14 on a failed call or an undecodable reply, with
// the diagnostic on stderr); the state is decoded only for results >= 0.
// Consumes reply.
int parser_std_response(XrEnv& env, const char* url, const char* method, const char* fn, XrValue reply,
                        vantrelbox_state* st);

// ---- call functions ------------------------------------------------------
// url is "http://host:port/RPC2"; every function fills st (may be NULL)
// and returns the server's result or a negative errno value.

int vantrelbox_run(const char* url, int bus, int running, vantrelbox_state* st);
int vantrelbox_insert_event(const char* url, int bus, const vantrelbox_event* ev, int64_t index, vantrelbox_state* st);
int vantrelbox_insert_event2(const char* url, int bus, const vantrelbox_event* ev, int64_t sys_id,
                             vantrelbox_state* st);
int vantrelbox_update_event(const char* url, int bus, const vantrelbox_event* ev, int64_t index, vantrelbox_state* st);
int vantrelbox_update_event2(const char* url, int bus, const vantrelbox_event* ev, int64_t sys_id,
                             vantrelbox_state* st);
int vantrelbox_delete_events(const char* url, int bus, int count, const int64_t* indexes, vantrelbox_state* st);
int vantrelbox_delete_events2(const char* url, int bus, int count, const int64_t* sys_ids, vantrelbox_state* st);
int vantrelbox_reset_events_tc(const char* url, int bus, int count, const int64_t* sys_ids, vantrelbox_state* st);
int vantrelbox_append_playlist(const char* url, int bus, const char* name, vantrelbox_state* st);
int vantrelbox_load_playlist(const char* url, int bus, const char* name, vantrelbox_state* st);
int vantrelbox_save_playlist(const char* url, int bus, const char* name, vantrelbox_state* st);
int vantrelbox_close_playlist(const char* url, int bus, vantrelbox_state* st);
int vantrelbox_take(const char* url, int bus, vantrelbox_state* st);
int vantrelbox_take_n(const char* url, int bus, int index, vantrelbox_state* st);
int vantrelbox_fallback(const char* url, int bus, vantrelbox_state* st);
// index >= 0, or a negated sys_id.
int vantrelbox_preview(const char* url, int bus, int64_t index, const char* engine_url, vantrelbox_state* st);
int vantrelbox_trimpad_event(const char* url, int bus, int frames, vantrelbox_state* st);
int vantrelbox_search_event(const char* url, int bus, const char* pattern, int start_index, int flags,
                            vantrelbox_state* st);
int vantrelbox_snapshot_new(const char* url, int bus, vantrelbox_state* st);
int vantrelbox_snapshot_curr(const char* url, int bus, vantrelbox_state* st);
int vantrelbox_snapshot_load(const char* url, int bus, const char* name, vantrelbox_state* st);
int vantrelbox_snapshot_save(const char* url, int bus, int slot, const char* name, vantrelbox_state* st);
int vantrelbox_snapshot_destroy(const char* url, int bus, int slot, vantrelbox_state* st);
int vantrelbox_snapshot_add_event(const char* url, int bus, int slot, const vantrelbox_event* ev,
                                  vantrelbox_state* st);

// The three shared helpers of the family.
int vantrelbox_update_insert_event(const char* fn, const char* url, const char* method, int bus,
                                   const vantrelbox_event* ev, int64_t value, vantrelbox_state* st);
int vantrelbox_callX_iA(const char* fn, const char* url, const char* method, int bus, int count,
                        const int64_t* values, vantrelbox_state* st);
int vantrelbox_xxx_playlist(const char* fn, const char* url, const char* method, int bus, const char* name,
                            vantrelbox_state* st);

// ---- calls with their own decoding ---------------------------------------

// 0 or -14 (a reply without "state", such as a refused bus index).
int vantrelbox_get_state(const char* url, int bus, vantrelbox_state* st);
// Number of names; *names is a NULL-terminated vector of heap texts
// (vantrel_strv_free), NULL on failure.
int vantrelbox_list_playlists(const char* url, int bus, char*** names, vantrelbox_state* st);
// Number of events with any flag of mask; *events is a heap array of that
// many records plus a zeroed one (vantrelbox_errorflag_free), NULL on failure.
int vantrelbox_errorflag_list(const char* url, int bus, int mask, vantrelbox_event** events, vantrelbox_state* st);
int vantrelbox_errorflag_list128(const char* url, int bus, vantrelbox_event** events, vantrelbox_state* st);
int vantrelbox_errorflag_free(vantrelbox_event** events);
// Number of entries pushed into v (initialised here); v is destroyed on failure.
int vantrelbox_lib_list(const char* url, int bus, int list, librefs* v, vantrelbox_state* st);
// Parses one {"event", "state"} item into a new event owned by the caller.
int vantrelbox_get_event_parse(xmlrpc_env* env, xmlrpc_value* item, vantrelbox_event** ev, int64_t* index,
                               vantrelbox_state* st);
int vantrelbox_get_event(const char* url, int bus, int index, vantrelbox_event** ev, vantrelbox_state* st);
// Reads at most count of the listed indexes into events[0..]; indexes[j]
// receives the index of events[j]. Returns the events read.
int vantrelbox_get_events2(const char* url, int bus, int count, int64_t* indexes, vantrelbox_event** events,
                           vantrelbox_state* st);
int vantrelbox_snapshot_get_event(const char* url, int bus, int slot, int index, vantrelbox_event** ev,
                                  vantrelbox_state* st);
