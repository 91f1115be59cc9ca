// Engine calls. The simple members send their parameters and hand back the
// engine's "result"; status, playlist, settings and modes decode records.
#include "vantrel_io.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns a NULL string argument into "" before it is passed for an "s" format code, which reads a C
// string. Calls that use it therefore send an empty string for an omitted argument and keep the
// parameter count unchanged.
const char* S(const char* s) { return s ? s : ""; }

constexpr const char* kGetStatus = "VantrelIO.GetStatus";

}  // namespace

// ---- simple members ------------------------------------------------------

int vantrel_play(const char* url) { return vantrel_method_no_arg(url, "VantrelIO.Play"); }
int vantrel_pause(const char* url) { return vantrel_method_no_arg(url, "VantrelIO.Pause"); }
int vantrel_stop(const char* url) { return vantrel_method_no_arg(url, "VantrelIO.Stop"); }
int vantrel_cue_play(const char* url) { return vantrel_method_no_arg(url, "VantrelIO.CuePlay"); }
int vantrel_record(const char* url) { return vantrel_method_no_arg(url, "VantrelIO.Record"); }
int vantrel_playlist_clear(const char* url) { return vantrel_method_no_arg(url, "VantrelIO.PlaylistClear"); }

// Uses the same engine method as vantrel_play; the single double parameter is what makes this a
// call with a speed.
int vantrel_play_vari(const char* url, double speed) {
  return vantrel_simple_call(__func__, url, "VantrelIO.Play", "(d)", speed);
}

int vantrel_cue_play_with_data(const char* url, int tc) {
  return vantrel_simple_call(__func__, url, "VantrelIO.CuePlayWithData", "(i)", tc);
}

// A NULL cookie changes the number of parameters rather than becoming empty text. With name "a", a
// NULL cookie sends ("a"), while a cookie of "" sends ("a", "").
int vantrel_cue_record(const char* url, const char* name, const char* cookie) {
  if (!cookie) return vantrel_simple_call(__func__, url, "VantrelIO.CueRecord", "(s)", S(name));
  return vantrel_simple_call(__func__, url, "VantrelIO.CueRecord", "(ss)", S(name), cookie);
}

// Follows the cookie rule of vantrel_cue_record: NULL sends three parameters, and any other
// pointer, even to "", sends four.
int vantrel_cue_record_with_data(const char* url, const char* name, int in, int dur, const char* cookie) {
  if (!cookie) return vantrel_simple_call(__func__, url, "VantrelIO.CueRecordWithData", "(sii)", S(name), in, dur);
  return vantrel_simple_call(__func__, url, "VantrelIO.CueRecordWithData", "(siis)", S(name), in, dur, cookie);
}

int vantrel_record_next(const char* url, const char* name, const char* cookie) {
  if (!cookie) return vantrel_simple_call(__func__, url, "VantrelIO.RecordNext", "(s)", S(name));
  return vantrel_simple_call(__func__, url, "VantrelIO.RecordNext", "(ss)", S(name), cookie);
}

int vantrel_record_pause(const char* url, int flag) {
  return vantrel_simple_call(__func__, url, "VantrelIO.RecordPause", "(i)", flag);
}

// Unlike the cue and record calls, this always sends six parameters: a NULL overlay or cookie goes
// out as "". The order of the arguments must match the "(siisss)" codes one for one.
int vantrel_playlist_append(const char* url, const char* name, int in, int dur, const char* overlay_name,
                            const char* overlay_pos, const char* cookie) {
  return vantrel_simple_call(__func__, url, "VantrelIO.PlaylistAppend", "(siisss)", S(name), in, dur,
                             S(overlay_name), S(overlay_pos), S(cookie));
}

// Same parameters as vantrel_playlist_append with idx placed in front, hence the extra "i" at the
// start of the format.
int vantrel_playlist_insert(const char* url, int idx, const char* name, int in, int dur, const char* overlay_name,
                            const char* overlay_pos, const char* cookie) {
  return vantrel_simple_call(__func__, url, "VantrelIO.PlaylistInsert", "(isiisss)", idx, S(name), in, dur,
                             S(overlay_name), S(overlay_pos), S(cookie));
}

namespace {

// The clip struct, members in the order of the record.
xmlrpc_value* clip_struct(xmlrpc_env* env, const vantrel_io_clip_t* c) {
  // Each "s:" pair takes a key and then its value, so the seven pairs need fourteen arguments in
  // this order. The caller owns the new value returned, and a failed build is reported through
  // env.
  return xmlrpc_build_value(env, "{s:s,s:i,s:i,s:s,s:s,s:s,s:s}", "name", c->name, "in", c->in, "dur", c->dur,
                            "overlay_name", c->overlay_name, "overlay_pos", c->overlay_pos, "cookie", c->cookie,
                            "amap", c->amap);
}

}  // namespace

// A NULL clip is accepted and sends a record with empty texts and zero in and dur. The struct goes
// out as one nested parameter after idx instead of as separate parameters.
int vantrel_playlist_insert2(const char* url, int idx, const vantrel_io_clip_t* clip) {
  vantrel_io_clip_t empty = {};
  XrEnv env;
  // The holder keeps the struct alive until the call below has returned. A build fault ends the
  // function with -14 before that call is made.
  XrValue st(clip_struct(env.get(), clip ? clip : &empty));
  if (env.failed()) return -14;
  return vantrel_simple_call(__func__, url, "VantrelIO.PlaylistInsert2", "(iV)", idx, st.get());
}

// Builds the same struct as vantrel_playlist_insert2, with the same handling of a NULL clip, but
// sends it as the only parameter.
int vantrel_playlist_append2(const char* url, const vantrel_io_clip_t* clip) {
  vantrel_io_clip_t empty = {};
  XrEnv env;
  XrValue st(clip_struct(env.get(), clip ? clip : &empty));
  if (env.failed()) return -14;
  return vantrel_simple_call(__func__, url, "VantrelIO.PlaylistAppend2", "(V)", st.get());
}

// Builds a struct with one string member per usable name and value pair. Faults are left in env,
// so the caller must check it before using the result. If either array is NULL the struct stays
// empty.
xmlrpc_value* vantrel_template_metas(xmlrpc_env* env, int count, const char* const* names,
                                     const char* const* values) {
  // A negative count stops at the first index where either array holds NULL: names {"a", "b",
  // NULL} with values {"1", NULL} give a count of 1. Both arrays then need a reachable end,
  // because nothing else bounds the scan.
  if (count < 0) {
    count = 0;
    while (names && values && names[count] && values[count]) ++count;
  }
  xmlrpc_value* st = xmlrpc_struct_new(env);
  for (int i = 0; i < count && names && values && !env->fault_occurred; ++i) {
    // Matters for an explicit count, where a gap is skipped instead of ending the list: with a
    // count of 3 and a NULL at index 1, the pairs 0 and 2 are still added.
    if (!names[i] || !values[i]) continue;
    xr_struct_set_string(env, st, names[i], values[i], "vantrel_template_metas");
  }
  return st;
}

// Array counterpart of vantrel_template_metas, with the same count and NULL rules. Skipped entries
// leave no hole, so later assets move up: {"x", NULL, "y"} with a count of 3 gives ["x", "y"].
xmlrpc_value* vantrel_template_assets(xmlrpc_env* env, int count, const char* const* assets) {
  if (count < 0) {
    count = 0;
    while (assets && assets[count]) ++count;
  }
  xmlrpc_value* arr = xmlrpc_array_new(env);
  for (int i = 0; i < count && assets && !env->fault_occurred; ++i) {
    if (!assets[i]) continue;
    xr_array_append(env, arr, xr_string_new(env, assets[i], "vantrel_template_assets"));
  }
  return arr;
}

int vantrel_playlist_insert_template(const char* url, int idx, const char* name, int m_in, int m_out,
                                     int asset_count, const char* const* assets, int meta_count,
                                     const char* const* meta_names, const char* const* meta_values,
                                     const char* cookie) {
  // Both values are built in one env, so the single check below covers a fault in either. The
  // holders keep them alive until the engine call has returned.
  XrEnv env;
  XrValue metas(vantrel_template_metas(env.get(), meta_count, meta_names, meta_values));
  XrValue arr(vantrel_template_assets(env.get(), asset_count, assets));
  if (env.failed()) return -14;
  // The assets array goes before the metas struct, the reverse of the order in which they are
  // built. Both use the code "V", so the format would not reveal a swap.
  return vantrel_simple_call(__func__, url, "VantrelIO.PlaylistInsertTemplate", "(isiiVVs)", idx, S(name), m_in,
                             m_out, arr.get(), metas.get(), S(cookie));
}

int vantrel_playlist_remove(const char* url, int idx) {
  return vantrel_simple_call(__func__, url, "VantrelIO.PlaylistRemove", "(i)", idx);
}
int vantrel_playlist_repeat_clip(const char* url, int idx, int cnt) {
  return vantrel_simple_call(__func__, url, "VantrelIO.PlaylistRepeatClip", "(ii)", idx, cnt);
}
// Takes an in and an out point, whereas the append and insert calls take in and a duration.
int vantrel_playlist_resize_clip(const char* url, int idx, int in, int out) {
  return vantrel_simple_call(__func__, url, "VantrelIO.PlaylistResizeClip", "(iii)", idx, in, out);
}
int vantrel_playlist_move(const char* url, int from, int to) {
  return vantrel_simple_call(__func__, url, "VantrelIO.PlaylistMove", "(ii)", from, to);
}
int vantrel_playlist_loop(const char* url, int mode) {
  return vantrel_simple_call(__func__, url, "VantrelIO.PlaylistLoop", "(i)", mode);
}
int vantrel_playlist_seek_to(const char* url, int idx, int tc) {
  return vantrel_simple_call(__func__, url, "VantrelIO.PlaylistSeekTo", "(ii)", idx, tc);
}
int vantrel_playlist_seek(const char* url, int tc) {
  return vantrel_simple_call(__func__, url, "VantrelIO.PlaylistSeek", "(i)", tc);
}
int vantrel_playlist_step(const char* url, int offset) {
  return vantrel_simple_call(__func__, url, "VantrelIO.PlaylistStep", "(i)", offset);
}
int vantrel_io_basename_item(const char* url, const char* name, char* value, char* object, int* cache_shm_id) {
  return vantrel_basename_item(url, "VantrelIO.LibBasenameItem", name, nullptr, value, object, cache_shm_id);
}
int vantrel_io_settings_save(const char* url) {
  return vantrel_simple_call(__func__, url, "VantrelIO.SettingsSave", "()");
}
int vantrel_io_settings_set_mode(const char* url, int mode_idx, int enc_idx) {
  return vantrel_simple_call(__func__, url, "VantrelIO.SettingsSetMode", "(ii)", mode_idx, enc_idx);
}
// Calls the same engine method as vantrel_io_settings_set_mode, but with two strings in place of
// two indexes; only the parameter types tell the forms apart.
int vantrel_io_settings_set_mode2(const char* url, const char* mode, const char* enc) {
  return vantrel_simple_call(__func__, url, "VantrelIO.SettingsSetMode", "(ss)", S(mode), S(enc));
}
int vantrel_io_settings_set_value(const char* url, const char* name, const char* value) {
  return vantrel_simple_call(__func__, url, "VantrelIO.SettingsSetValue", "(ss)", S(name), S(value));
}

// ---- status --------------------------------------------------------------

int vantrel_getstatus(const char* url, vantrel_status* st) {
  static const char* fn = "vantrel_getstatus";
  // Clearing first means that a failed call leaves zeros and empty texts rather than old data. A
  // fault during decoding can still leave some numbers filled in.
  memset(st, 0, sizeof *st);
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, kGetStatus, "()"));
  if (env.failed()) {
    fprintf(stderr, "%s: xmlrpc_client_callX(%s, %s) failed: %s (%d)", fn, url, kGetStatus, env.text(), env.code());
    return -14;
  }
  // The texts are decoded into holders and copied into the fixed arrays only after both decoding
  // passes succeed, so name and cookie stay empty on failure.
  XrStr name, cookie;
  // The closing "*" lets the record carry members not listed here, which is what allows one reply
  // to be decoded in two passes. A listed member that is absent or of another type is a fault.
  vantrel_decompose(env.get(), reply.get(), "{s:i,s:i,s:s,s:s,s:i,s:i,s:i,s:i,s:i,s:i,s:i,*}", "result",
                         &st->result, "status", &st->status, "name", name.out(), "cookie", cookie.out(), "loop",
                         &st->loop, "clip_length", &st->clip_length, "clip_in", &st->clip_in, "clip_dur",
                         &st->clip_dur, "clip_pos", &st->clip_pos, "clip_start", &st->clip_start, "clip_idx",
                         &st->clip_idx);
  // Second pass over the same reply. It is skipped after a fault so that the message below reports
  // the first failure.
  if (!env.failed())
    vantrel_decompose(env.get(), reply.get(), "{s:i,s:i,s:i,s:i,s:d,s:i,s:i,s:i,*}", "playlist_gen",
                           &st->playlist_gen, "playlist_dur", &st->playlist_dur, "playlist_pos", &st->playlist_pos,
                           "playlist_count", &st->playlist_count, "playlist_speed", &st->playlist_speed,
                           "rec_paused", &st->rec_paused, "tc_frames", &st->tc_frames, "tc_src", &st->tc_src);
  if (env.failed()) {
    fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", fn, env.text(), env.code(), VANTREL_POS);
    return -14;
  }
  vantrel_copy(st->name, name.c_str());
  vantrel_copy(st->cookie, cookie.c_str());
  // The engine's own result is returned, so a negative value can come back with st completely
  // filled. The -14 exits above are for a failed call or decode.
  return st->result;
}

// ---- playlist items ------------------------------------------------------

namespace {

// Item callback handed to parse_custom_list; out is the address of the caller's array pointer. It
// decodes one item into slot index and returns index + 1, so index 2 gives 3.
int vantrel_playlist_items_iters(xmlrpc_env* env, xmlrpc_value* item, void* out, int index, int total) {
  auto** arr = static_cast<vantrel_playlist_item**>(out);
  // The array is allocated by the first item to arrive, with room for total entries, so an empty
  // list leaves the pointer NULL. The zero fill also keeps overlay_name, overlay_pos and amap
  // empty, since the format below does not read them.
  if (!*arr) {
    *arr = static_cast<vantrel_playlist_item*>(calloc(total, sizeof(vantrel_playlist_item)));
    if (!*arr) return -12;
  }
  vantrel_playlist_item& e = (*arr)[index];
  XrStr name, cookie;
  vantrel_decompose(env, item, "{s:s,s:i,s:i,s:s,s:i,s:i,s:i,s:i,s:i,*}", "name", name.out(), "in", &e.in,
                         "dur", &e.dur, "cookie", cookie.out(), "length", &e.length, "pos", &e.pos, "start",
                         &e.start, "idx", &e.idx, "repeat", &e.repeat);
  if (env->fault_occurred) {
    fprintf(stderr, "%s: xmlrpc_array_read_item failed: %s (%d)", __func__, env->fault_string, env->fault_code);
    return -14;
  }
  vantrel_copy(e.name, name.c_str());
  vantrel_copy(e.cookie, cookie.c_str());
  return index + 1;
}

}  // namespace

// Makes one call and decodes its reply in two steps, first the three counters and then the "list"
// member. *items is set only on full success, and an empty playlist returns 0 with *items NULL.
int vantrel_playlist_items(const char* url, int* gen, int* pos, int* idx, vantrel_playlist_item** items) {
  static const char* fn = "vantrel_playlist_items";
  static const char* method = "VantrelIO.PlaylistItems";
  *items = nullptr;
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, method, "()"));
  int result = 0;
  if (!vantrel_call_result(fn, url, method, env, reply.get(), false, &result)) return -14;
  // The engine sends "pos" and "idx" only with a result that is not negative.
  int g = 0, p = 0, i = 0;
  vantrel_decompose(env.get(), reply.get(), "{s:i,s:i,s:i,*}", "gen", &g, "pos", &p, "idx", &i);
  if (env.failed()) {
    fprintf(stderr, "%s: decompose value failed: %s (%d)", fn, env.text(), env.code());
    return -14;
  }
  // Each of these outputs may be NULL. They are written before the list is parsed, so they can be
  // set even when the function then returns -14.
  if (gen) *gen = g;
  if (pos) *pos = p;
  if (idx) *idx = i;
  vantrel_playlist_item* arr = nullptr;
  int n = parse_custom_list(fn, env.get(), reply.get(), "list", vantrel_playlist_items_iters, &arr);
  // Any negative count, including the callback's -12, becomes -14. The array may already exist by
  // then, so it is released here; free accepts NULL if no item was reached.
  if (n < 0 || env.failed()) {
    free(arr);
    return -14;
  }
  *items = arr;
  return n;
}

// ---- settings ------------------------------------------------------------

namespace {

// Maps an engine setting name to one member of vantrel_io_settings. Exactly one target is used:
// text_offset for a char array, or int_field when text_offset is kNoText.
struct setting_field {
  const char* key;
  size_t text_offset;  // into vantrel_io_settings, or npos for the ints
  int vantrel_io_settings::*int_field;
};

// Zero cannot serve as the marker, because it is the real offset of playback_osd, the first
// member.
constexpr size_t kNoText = static_cast<size_t>(-1);

#define TEXT_FIELD(key, field) {key, offsetof(vantrel_io_settings, field), nullptr}
// Adding a setting takes a struct member and a row here. Text members must be VANTREL_TEXT bytes
// long, as store_setting copies with that size. Keys need not equal member names: "VantrelIO"
// fills identity.
const setting_field kSettingFields[] = {
    TEXT_FIELD("playback_osd", playback_osd),
    TEXT_FIELD("playback_timecode_src", playback_timecode_src),
    TEXT_FIELD("record_timecode_src", record_timecode_src),
    TEXT_FIELD("record_bitdepth", record_bitdepth),
    TEXT_FIELD("record_channels_map", record_channels_map),
    TEXT_FIELD("VantrelIO", identity),
    TEXT_FIELD("mode", mode),
    TEXT_FIELD("enc", enc),
    TEXT_FIELD("record_producer_buffer", record_producer_buffer),
    TEXT_FIELD("playback_consumer_preroll", playback_consumer_preroll),
    TEXT_FIELD("playback_consumer_buffer", playback_consumer_buffer),
    TEXT_FIELD("playback_consumer_prefill", playback_consumer_prefill),
    TEXT_FIELD("playback_consumer_noscale", playback_consumer_noscale),
    {"record_channels_conf", kNoText, &vantrel_io_settings::record_channels_conf},
    {"keyer", kNoText, &vantrel_io_settings::keyer},
};
#undef TEXT_FIELD

// Names without a row are ignored, so settings unknown to the table do no harm. If a name arrives
// twice, the later value wins. Integers are read as leading decimal digits: "12x" gives 12, and
// "x" gives 0.
void store_setting(vantrel_io_settings* s, const char* name, const char* value) {
  for (const auto& f : kSettingFields) {
    if (strcmp(f.key, name) != 0) continue;
    if (f.text_offset != kNoText)
      vantrel_copy(reinterpret_cast<char*>(s) + f.text_offset, VANTREL_TEXT, value);
    else
      s->*(f.int_field) = static_cast<int>(strtol(value, nullptr, 10));
  }
}

}  // namespace

// Reads a list of name and value records and stores each through store_setting. The struct is not
// cleared, so members the engine does not mention keep the caller's values, and an error midway
// leaves the earlier settings stored.
int vantrel_io_settings_get(const char* url, vantrel_io_settings* settings) {
  static const char* fn = "vantrel_io_settings_get";
  XrValue list;
  int size = 0;
  int r = vantrel_list_fetch(fn, list, &size, url, "VantrelIO.SettingsGet", "()");
  if (r < 0) return r;
  for (int i = 0; i < size; ++i) {
    XrValue item;
    if (vantrel_list_item(fn, list.get(), i, item) < 0) return -14;
    XrEnv env;
    XrStr name, value;
    vantrel_decompose(env.get(), item.get(), "{s:s,s:s,*}", "name", name.out(), "value", value.out());
    if (env.failed()) {
      vantrel_diag_decompose(fn, env);
      return -14;
    }
    store_setting(settings, name.c_str(), value.c_str());
  }
  return 0;
}

// ---- modes ---------------------------------------------------------------

namespace {

// Also works on a mode whose decoding stopped halfway: list_count covers just the presets already
// attached, and it is still 0 while list is NULL.
void mode_free(vantrel_io_mode* m) {
  if (!m) return;
  for (int i = 0; i < m->list_count; ++i) free(m->list[i]);
  free(m->list);
  vantrel_strv_free(&m->osds);
  free(m);
}

// Decodes one mode entry; 0 or -14 with its diagnostic written.
int mode_decode(const char* fn, xmlrpc_value* item, vantrel_io_mode* m) {
  // m must arrive zeroed, because both counts are raised from their starting values. On failure
  // the function frees nothing; whatever is attached to m stays there for mode_free.
  XrEnv env;
  XrStr name, desc;
  XrValue presets, osds;
  vantrel_decompose(env.get(), item, "{s:i,s:s,s:s,s:A,s:A,*}", "idx", &m->idx, "name", name.out(), "desc",
                         desc.out(), "list", presets.out(), "osds", osds.out());
  if (env.failed()) {
    vantrel_diag_decompose(fn, env);
    return -14;
  }
  vantrel_copy(m->name, name.c_str());
  vantrel_copy(m->desc, desc.c_str());

  int np = 0, no = 0;
  if (vantrel_list_open(fn, presets.get(), nullptr, presets, &np) < 0) return -14;
  // At least one slot is requested, since calloc may return NULL for zero elements and an empty
  // preset list would then look like a failed allocation.
  m->list = static_cast<vantrel_io_preset**>(calloc(np > 0 ? np : 1, sizeof(vantrel_io_preset*)));
  if (!m->list) return -14;
  for (int i = 0; i < np; ++i) {
    XrValue p;
    if (vantrel_list_item(fn, presets.get(), i, p) < 0) return -14;
    auto* rec = static_cast<vantrel_io_preset*>(calloc(1, sizeof(vantrel_io_preset)));
    if (!rec) return -14;
    // The record is attached and counted before it is decoded, so a fault below leaves it
    // reachable for mode_free.
    m->list[m->list_count++] = rec;
    XrStr pn, pd;
    vantrel_decompose(env.get(), p.get(), "{s:i,s:s,s:s,*}", "idx", &rec->idx, "desc", pd.out(), "name",
                           pn.out());
    if (env.failed()) {
      vantrel_diag_decompose(fn, env);
      return -14;
    }
    vantrel_copy(rec->name, pn.c_str());
    vantrel_copy(rec->desc, pd.c_str());
  }

  if (vantrel_list_open(fn, osds.get(), nullptr, osds, &no) < 0) return -14;
  // The extra zeroed slot is the terminating NULL, and it also keeps a partly filled vector
  // terminated.
  m->osds = static_cast<char**>(calloc(no + 1, sizeof(char*)));
  if (!m->osds) return -14;
  for (int i = 0; i < no; ++i) {
    XrValue o;
    if (vantrel_list_item(fn, osds.get(), i, o) < 0) return -14;
    XrStr text;
    // Each entry is itself an array holding one string, not a bare string.
    vantrel_decompose(env.get(), o.get(), "(s)", text.out());
    if (env.failed()) {
      vantrel_diag_decompose(fn, env);
      return -14;
    }
    // The count is raised only after the copy is known to exist, so osds_count never includes a
    // NULL entry.
    m->osds[m->osds_count] = strdup(text.c_str());
    if (!m->osds[m->osds_count]) return -14;
    ++m->osds_count;
  }
  return 0;
}

}  // namespace

int vantrel_io_settings_get_modes(const char* url, vantrel_io_mode*** modes) {
  static const char* fn = "vantrel_io_settings_get_modes";
  *modes = nullptr;
  XrValue list;
  int size = 0;
  int r = vantrel_list_fetch(fn, list, &size, url, "VantrelIO.SettingsGetModes", "()");
  if (r < 0) return r;
  // One slot more than the number of modes, all zeroed, so the vector is NULL-terminated at every
  // stage of filling. An empty list still yields an allocated vector, which the caller must free.
  vantrel_io_mode** vec = static_cast<vantrel_io_mode**>(calloc(size + 1, sizeof(vantrel_io_mode*)));
  if (!vec) return -14;
  int n = 0;
  for (int i = 0; i < size; ++i) {
    XrValue item;
    int rc = vantrel_list_item(fn, list.get(), i, item);
    auto* m = static_cast<vantrel_io_mode*>(calloc(1, sizeof(vantrel_io_mode)));
    // The mode enters the vector before its item is checked or decoded, so the one cleanup below
    // covers a failed fetch, a failed allocation and a half-decoded mode alike.
    if (m) vec[n++] = m;
    if (rc < 0 || !m || mode_decode(fn, item.get(), m) < 0) {
      vantrel_io_settings_modes_free(&vec);
      return -14;
    }
  }
  *modes = vec;
  return n;
}

// Walks to the first NULL instead of taking a count, so callers must keep the terminator in place.
// Clearing *modes makes a second call with the same pointer return -22 rather than free the vector
// again.
int vantrel_io_settings_modes_free(vantrel_io_mode*** modes) {
  if (!modes || !*modes) return -22;
  for (vantrel_io_mode** m = *modes; *m; ++m) mode_free(*m);
  free(*modes);
  *modes = nullptr;
  return 0;
}
