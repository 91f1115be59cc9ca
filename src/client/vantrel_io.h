// Client calls of the playout and record engine (VantrelIO.*), the records
// they fill, and the UDP trigger sender. Every call takes the engine's
// "http://host:port/RPC2" URL first.
#pragma once
#include <cstddef>

#include "vantrel_transport.h"

struct vantrel_status {
  int result;  // the reply's "result", kept beside the status
  int status;
  char name[VANTREL_TEXT];
  char cookie[VANTREL_TEXT];
  int loop;
  int clip_length;
  int clip_in;
  int clip_dur;
  int clip_pos;
  int clip_start;
  int clip_idx;
  int playlist_gen;
  int playlist_dur;
  int playlist_pos;
  int playlist_count;
  double playlist_speed;
  int rec_paused;
  int tc_frames;
  int tc_src;
};

// The clip record the engine inserts.
struct vantrel_io_clip_t {
  char name[VANTREL_TEXT];
  int in;
  int dur;
  char overlay_name[VANTREL_TEXT];
  char overlay_pos[VANTREL_TEXT];
  char cookie[VANTREL_TEXT];
  char amap[VANTREL_TEXT];
};

// One clip of the engine playlist: the clip record and its playlist fields.
struct vantrel_playlist_item : vantrel_io_clip_t {
  int length;
  int pos;
  int start;
  int idx;
  int repeat;
};

struct vantrel_io_settings {
  char playback_osd[VANTREL_TEXT];
  char playback_timecode_src[VANTREL_TEXT];
  char record_timecode_src[VANTREL_TEXT];
  char record_bitdepth[VANTREL_TEXT];
  char record_channels_map[VANTREL_TEXT];
  char identity[VANTREL_TEXT];
  char mode[VANTREL_TEXT];
  char enc[VANTREL_TEXT];
  char record_producer_buffer[VANTREL_TEXT];
  char playback_consumer_preroll[VANTREL_TEXT];
  char playback_consumer_buffer[VANTREL_TEXT];
  char playback_consumer_prefill[VANTREL_TEXT];
  char playback_consumer_noscale[VANTREL_TEXT];
  int record_channels_conf;
  int keyer;
};

struct vantrel_io_preset {
  int idx;
  char name[VANTREL_TEXT];
  char desc[VANTREL_TEXT];
};

struct vantrel_io_mode {
  int idx;
  char name[VANTREL_TEXT];
  char desc[VANTREL_TEXT];
  vantrel_io_preset** list;  // counted array of list_count presets
  int list_count;
  char** osds;               // NULL-terminated
  int osds_count;
};

int vantrel_getstatus(const char* url, vantrel_status* st);
int vantrel_play(const char* url);
int vantrel_play_vari(const char* url, double speed);
int vantrel_pause(const char* url);
int vantrel_stop(const char* url);
int vantrel_cue_play(const char* url);
int vantrel_cue_play_with_data(const char* url, int tc);
int vantrel_record(const char* url);
int vantrel_cue_record(const char* url, const char* name, const char* cookie);
int vantrel_cue_record_with_data(const char* url, const char* name, int in, int dur, const char* cookie);
int vantrel_record_next(const char* url, const char* name, const char* cookie);
int vantrel_record_pause(const char* url, int flag);
int vantrel_playlist_clear(const char* url);
int vantrel_playlist_append(const char* url, const char* name, int in, int dur, const char* overlay_name,
                            const char* overlay_pos, const char* cookie);
int vantrel_playlist_insert(const char* url, int idx, const char* name, int in, int dur, const char* overlay_name,
                            const char* overlay_pos, const char* cookie);
int vantrel_playlist_insert2(const char* url, int idx, const vantrel_io_clip_t* clip);
int vantrel_playlist_append2(const char* url, const vantrel_io_clip_t* clip);
// Counts below 0 mean "up to the first NULL"; NULL names or values are skipped.
int vantrel_playlist_insert_template(const char* url, int idx, const char* name, int m_in, int m_out,
                                     int asset_count, const char* const* assets, int meta_count,
                                     const char* const* meta_names, const char* const* meta_values,
                                     const char* cookie);
int vantrel_playlist_remove(const char* url, int idx);
int vantrel_playlist_repeat_clip(const char* url, int idx, int cnt);
int vantrel_playlist_resize_clip(const char* url, int idx, int in, int out);
int vantrel_playlist_move(const char* url, int from, int to);
int vantrel_playlist_loop(const char* url, int mode);
int vantrel_playlist_seek_to(const char* url, int idx, int tc);
int vantrel_playlist_seek(const char* url, int tc);
int vantrel_playlist_step(const char* url, int offset);
// *items: a heap array of the count returned (free()); NULL for none.
int vantrel_playlist_items(const char* url, int* gen, int* pos, int* idx, vantrel_playlist_item** items);
int vantrel_io_basename_item(const char* url, const char* name, char* value, char* object, int* cache_shm_id);
int vantrel_io_settings_get(const char* url, vantrel_io_settings* settings);
// *modes: NULL-terminated vector, freed by vantrel_io_settings_modes_free.
int vantrel_io_settings_get_modes(const char* url, vantrel_io_mode*** modes);
int vantrel_io_settings_save(const char* url);
int vantrel_io_settings_set_mode(const char* url, int mode_idx, int enc_idx);
int vantrel_io_settings_set_mode2(const char* url, const char* mode, const char* enc);
int vantrel_io_settings_set_value(const char* url, const char* name, const char* value);

int vantrel_io_settings_modes_free(vantrel_io_mode*** modes);

// The metas struct and assets array of a template insertion or build.
xmlrpc_value* vantrel_template_metas(xmlrpc_env* env, int count, const char* const* names,
                                     const char* const* values);
xmlrpc_value* vantrel_template_assets(xmlrpc_env* env, int count, const char* const* assets);

// UDP trigger: sends text and its NUL to "host:port"; bytes sent or -errno.
int vantrel_udp_send(const char* target, const char* text);
int vantrel_udp_play(const char* target);
int vantrel_udp_pause(const char* target);
int vantrel_udp_stop(const char* target);
int vantrel_udp_record(const char* target);
