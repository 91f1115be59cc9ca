// Client calls of the media library service (VantrelLib.*) and the records
// they fill. Every call takes the library's "http://host:port/RPC2" URL first.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vantrel_transport.h"

struct vantrel_meta_item {
  char name[VANTREL_TEXT];
  char path[VANTREL_TEXT];
  int64_t st_ino;
  int64_t st_size;
  // "st_mtime", "st_ctime", "st_atime": <sys/stat.h> defines those names as
  // macros, so the fields go without the prefix.
  int64_t mtime;
  int64_t ctime;
  int64_t atime;
  char format_name[VANTREL_TEXT];
  double dur;  // duration_v when it is not 0, else duration
  double duration;
  double duration_v;
  double duration_a;
  int nb_frames;
  int nb_streams;
  int width;
  int height;
  int dar_num, dar_den;
  int sar_num, sar_den;
  int rate_num, rate_den;
  char sample_fmt[VANTREL_SHORT];
  int sample_rate;
  int channels;
  char timecode[VANTREL_SHORT];
  int subclips;
};

struct vantrel_lib_dir {
  char name[VANTREL_TEXT];
  char path[VANTREL_TEXT];
};

struct vantrel_overlay_entry {
  char path[VANTREL_TEXT];
  char name[VANTREL_TEXT];
  int64_t size;
  vantrel_overlay_entry** children;  // NULL-terminated, or NULL
};

struct vantrel_subclip {
  int idx;
  int mark_in;
  int duration;
  char title[VANTREL_TEXT];
  int64_t tag;
};

// The library totals; amend_count journal texts follow the fixed part in
// the same allocation (free()).
struct lib_usage {
  int total_items;
  int64_t used_space;
  int64_t total_space;
  int64_t free_space;
  int64_t amend_idx;
  int amend_count;
  char amend[][VANTREL_TEXT];
};

// Decodes a library item struct into a new zeroed record (free()); every
// member on its own, a missing one written to stderr and left 0.
vantrel_meta_item* vantrel_lib_meta_item_decompose(xmlrpc_value* item);

int vantrel_lib_register_item(const char* url, const char* item);
int vantrel_lib_delete_item(const char* url, const char* item);
int vantrel_lib_delete_dir(const char* url, const char* dir);
int vantrel_lib_create_dir(const char* url, const char* dir);
int vantrel_lib_rename_item(const char* url, const char* src, const char* dst);
int vantrel_lib_basename_item(const char* url, const char* item, const char* ext, char* value, char* object,
                              int* cache_shm_id);
int vantrel_lib_basename_overlay(const char* url, const char* name, char* value);
int vantrel_lib_meta_item(const char* url, const char* item, vantrel_meta_item** out);
// Counted arrays: the caller frees each record, then the array.
int vantrel_lib_list_items2(const char* url, const char* dir, int offset, int limit, vantrel_meta_item*** out);
int vantrel_lib_list_items(const char* url, const char* dir, vantrel_meta_item*** out);
int vantrel_lib_list_dirs(const char* url, const char* dir, vantrel_lib_dir*** out);
int vantrel_lib_search_item(const char* url, int start_idx, const char* start_item, const char* keyword, char* item);
int vantrel_lib_search_item_dur_range(const char* url, int start_idx, const char* start_item, double dur_a,
                                      double dur_b, char* item);
int vantrel_lib_state(const char* url, int max, lib_usage** out);
int vantrel_lib_disk_usage(const char* url, lib_usage** out);
int vantrel_lib_thumb_item(const char* url, const char* item, const char* mode, int width, int height,
                           unsigned char** buf, size_t* len);
int vantrel_lib_thumb_overlay(const char* url, const char* name, unsigned char** buf, size_t* len);
int vantrel_lib_list_overlays(const char* url, vantrel_overlay_entry*** out);
int vantrel_lib_list_subclips(const char* url, const char* item, int64_t tag, vantrel_subclip*** out);
int vantrel_lib_register_subclip(const char* url, const char* item, int mark_in, int duration, const char* title);
int vantrel_lib_delete_subclip(const char* url, const char* item, int idx);
int vantrel_lib_register_cue(const char* url, const char* item, int ignore_update, int64_t* cue_cnt,
                             int64_t* cue_date);
int vantrel_lib_list_templates(const char* url, char*** out);
int vantrel_lib_list_template_vars(const char* url, const char* tmpl, char*** out);
// Text vectors to extend: *vec may be NULL (an empty vector is made).
int vantrel_lib_tmpl_get(const char* url, const char* tmpl, char*** vec);
int vantrel_lib_tmpl_set(const char* url, const char* tmpl, const char* const* chunks);
int vantrel_lib_tmpl_add(const char* url, const char* tmpl);
int vantrel_lib_tmpl_del(const char* url, const char* tmpl);
int vantrel_lib_tmpl_rename(const char* url, const char* src, const char* dst);
int vantrel_lib_tmpl_replace(const char* url, const char* tmpl, const char* with);
int vantrel_lib_tmpl_clone(const char* url, const char* src, const char* dst);
int vantrel_lib_tmpl_fonts(const char* url, char*** vec);
int vantrel_lib_tmpl_fonts2(const char* url, char*** vec);
// path: 4096 bytes, the built document's path.
int vantrel_lib_build_template(const char* url, char* path, const char* clip, int clip_in, int clip_out,
                               int asset_count, const char* const* assets, int meta_count,
                               const char* const* meta_names, const char* const* meta_values, const char* dst);

int vantrel_lib_overlays_free(vantrel_overlay_entry*** tree);
