// Library calls: items, directories, subclips, totals, thumbnails, overlays,
// templates and fonts.
#include "vantrel_lib.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vantrel_io.h"

namespace {

// Turns a NULL text into "", because the "s" format of the XML-RPC calls and the "%s" of the
// diagnostics below both need a real string. A NULL argument therefore reaches the service as an
// empty text.
const char* S(const char* s) { return s ? s : ""; }

// The calls that name their one text argument in their diagnostics.
int single_text_call(const char* fn, const char* url, const char* method, const char* arg) {
  // The callers pass their own __func__ as fn, so a message names the public call and not this
  // helper. A failed call and a reply without a readable result both end as -14; otherwise the
  // service's own result goes back unchanged, negative values included.
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, method, "(s)", S(arg)));
  if (env.failed()) {
    fprintf(stderr, "%s: xmlrpc_client_callX(%s,%s) failed: %s (%d)", fn, url, S(arg), env.text(), env.code());
    return -14;
  }
  int result = 0;
  if (!vantrel_decode_result(fn, env, reply.get(), &result)) return -14;
  return result;
}

// dir, "/" when dir is non-empty and lacks it, then name.
void join_path(char* out, const char* dir, const char* name) {
  // The text is put together in a std::string first and copied once, so out has to be a buffer of
  // VANTREL_TEXT bytes. With name "b", dir "a" gives "a/b", dir "a/" also gives "a/b", and an
  // empty or NULL dir gives just "b" with no leading slash.
  std::string p = S(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += S(name);
  vantrel_copy(out, VANTREL_TEXT, p.c_str());
}

// Selection sort over case-insensitive names, as the listings have always
// been ordered: of equal names the first met is chosen (not a stable sort).
// Names that all differ have only one order, which a quick sort finds as
// well; only a listing with equal names takes the quadratic way, so that a
// whole directory of 100,000 items sorts in time.
template <class T>
void select_sort(T** arr, int n, bool descending) {
  // Strictly less in the wanted direction: equal names must yield false both ways, since std::sort
  // requires a strict weak ordering. That is why descending tests c > 0 and does not negate the
  // ascending test.
  auto before = [descending](const T* a, const T* b) {
    int c = strcasecmp(a->name, b->name);
    return descending ? c > 0 : c < 0;
  };
  // The quick sort works on a copy. When equal names turn up, the selection sort below must start
  // from the order the records arrived in, because its result for equal names depends on that
  // order.
  std::vector<T*> sorted(arr, arr + n);
  std::sort(sorted.begin(), sorted.end(), before);
  bool ties = false;
  // After sorting, names that are equal but for case stand next to each other, so comparing
  // neighbours finds every tie in one pass.
  for (int i = 1; i < n && !ties; ++i) ties = strcasecmp(sorted[i - 1]->name, sorted[i]->name) == 0;
  if (!ties) {
    std::copy(sorted.begin(), sorted.end(), arr);
    return;
  }
  for (int i = 0; i < n; ++i) {
    int best = i;
    for (int j = i + 1; j < n; ++j) {
      int c = strcasecmp(arr[j]->name, arr[best]->name);
      // The strict comparison keeps the first of several equal names as best. The swap can still
      // reorder equals: ascending, "B", "b", "A" first swaps "A" with "B" and ends as "A", "b",
      // "B".
      if (descending ? c > 0 : c < 0) best = j;
    }
    if (best != i) std::swap(arr[i], arr[best]);
  }
}

// Frees the first n records and then the array. It fits records that are one flat block, such as
// vantrel_meta_item and vantrel_lib_dir; a record that owns further memory, like
// vantrel_overlay_entry, needs its own routine. The listings call it with the number built so far
// when they give up midway.
template <class T>
void free_counted(T** arr, int n) {
  if (!arr) return;
  for (int i = 0; i < n; ++i) free(arr[i]);
  free(arr);
}

// The member's value when it is there with exactly the type given
// (borrowed: the struct keeps its own reference), else nullptr. A listing
// page holds 200 records of 22 members: they are read straight from their
// values, and only a member that is missing or of another type goes the
// general decompose way, which gives the diagnostics.
xmlrpc_value* typed_member(xmlrpc_value* item, const char* key, xmlrpc_type type) {
  // The lookup has its own environment, so a fault here, for example when item is not a struct,
  // does not mark the caller's environment as failed. The caller just sees nullptr and takes the
  // general way.
  XrEnv env;
  xmlrpc_value* v = nullptr;
  xmlrpc_struct_find_value(env.get(), item, key, &v);
  if (env.failed() || !v) return nullptr;
  // xmlrpc_struct_find_value hands out a new reference. Dropping it at once leaves the struct's
  // reference, so the pointer returned is good only as long as item lives, and callers must not
  // release it.
  xmlrpc_DECREF(v);
  return xmlrpc_value_type(v) == type ? v : nullptr;
}

}  // namespace

// ---- the library item ----------------------------------------------------

vantrel_meta_item* vantrel_lib_meta_item_decompose(xmlrpc_value* item) {
  // Returns nullptr only when the record can't be allocated. A missing or mistyped member is
  // reported and skipped, so a record may come back partly filled, and callers can't tell a member
  // that was missing from one that was really 0.
  static const char* fn = "vantrel_lib_meta_item_decompose";
  auto* m = static_cast<vantrel_meta_item*>(calloc(1, sizeof(vantrel_meta_item)));
  if (!m) return nullptr;
  auto fail = [&](XrEnv& env, int line) {
    // The line is the one passed from the table of members further down, not the line of this
    // fprintf, so that a message shows which member failed.
    fprintf(stderr, "%s:%d: xmlrpc_decompose_value failed: %s (%d)", fn, line, env.text(), env.code());
  };
  // Reads one text member, by the direct way first and by decompose if that fails. dst is written
  // only on success; the return value lets the caller supply a default or skip the conversion.
  auto text = [&](const char* key, char* dst, size_t size, int line) {
    XrEnv env;
    XrStr s;
    if (xmlrpc_value* v = typed_member(item, key, XMLRPC_TYPE_STRING)) {
      xmlrpc_read_string(env.get(), v, s.out());
      if (!env.failed()) {
        vantrel_copy(dst, size, s.c_str());
        return true;
      }
      // The fault of the direct read must be cleared before the second attempt, or the check after
      // decompose would still see it and report a failure.
      env.reset();
    }
    vantrel_decompose(env.get(), item, "{s:s,*}", key, s.out());
    if (env.failed()) {
      fail(env, line);
      return false;
    }
    vantrel_copy(dst, size, s.c_str());
    return true;
  };
  // The same two ways for 64-bit integers. The value lands in a local first, so a failed read
  // leaves *dst at the 0 that calloc gave it.
  auto i8 = [&](const char* key, int64_t* dst, int line) {
    XrEnv env;
    xmlrpc_int64 v = 0;
    if (xmlrpc_value* m = typed_member(item, key, XMLRPC_TYPE_I8)) {
      xmlrpc_read_i8(env.get(), m, &v);
      if (!env.failed()) {
        *dst = v;
        return;
      }
      env.reset();
    }
    vantrel_decompose(env.get(), item, "{s:I,*}", key, &v);
    if (env.failed()) return fail(env, line);
    *dst = v;
  };
  // Probe values travel as decimal texts.
  auto number = [&](const char* key, double* d, int* i, int line) {
    // Exactly one of d and i is given by each caller below. Conversion stops at the first
    // character that doesn't fit: "25.7" read as an int gives 25, and a text with no leading
    // number gives 0.
    char buf[VANTREL_SHORT * 4] = "";
    if (!text(key, buf, sizeof buf, line)) return;
    if (d) *d = strtod(buf, nullptr);
    if (i) *i = static_cast<int>(strtol(buf, nullptr, 10));
  };
  // Splits a text such as "16:9" or "30000/1001" into two ints, with fmt naming the separator.
  // Each half is stored only if it was parsed: "16" sets the first and leaves the second at 0, and
  // a text that doesn't start with a number leaves both at 0. Code that divides by the second half
  // must check it first.
  auto pair = [&](const char* key, const char* fmt, int* a, int* b, int line) {
    char buf[VANTREL_SHORT * 4] = "";
    if (!text(key, buf, sizeof buf, line)) return;
    int x = 0, y = 0;
    int got = sscanf(buf, fmt, &x, &y);
    if (got >= 1) *a = x;
    if (got >= 2) *b = y;
  };

  text("name", m->name, sizeof m->name, __LINE__);
  i8("st_ino", &m->st_ino, __LINE__);
  i8("st_size", &m->st_size, __LINE__);
  i8("st_mtime", &m->mtime, __LINE__);
  i8("st_ctime", &m->ctime, __LINE__);
  i8("st_atime", &m->atime, __LINE__);
  text("format_name", m->format_name, sizeof m->format_name, __LINE__);
  number("duration", &m->duration, nullptr, __LINE__);
  number("duration_v", &m->duration_v, nullptr, __LINE__);
  number("duration_a", &m->duration_a, nullptr, __LINE__);
  number("nb_frames", nullptr, &m->nb_frames, __LINE__);
  number("nb_streams", nullptr, &m->nb_streams, __LINE__);
  number("width", nullptr, &m->width, __LINE__);
  number("height", nullptr, &m->height, __LINE__);
  pair("display_aspect_ratio", "%d:%d", &m->dar_num, &m->dar_den, __LINE__);
  pair("sample_aspect_ratio", "%d:%d", &m->sar_num, &m->sar_den, __LINE__);
  pair("r_frame_rate", "%d/%d", &m->rate_num, &m->rate_den, __LINE__);
  text("sample_fmt", m->sample_fmt, sizeof m->sample_fmt, __LINE__);
  number("sample_rate", nullptr, &m->sample_rate, __LINE__);
  number("channels", nullptr, &m->channels, __LINE__);
  // The one text with a default. It applies when the member can't be read; a timecode that is
  // there but empty stays empty.
  if (!text("timecode", m->timecode, sizeof m->timecode, __LINE__)) vantrel_copy(m->timecode, "00:00:00:00");
  {
    XrEnv env;
    // The subclip count is a plain 32-bit int in the reply, neither an I8 nor a decimal text, so
    // none of the helpers above fits and the two-way read is written out here.
    xmlrpc_value* v = typed_member(item, "subclips", XMLRPC_TYPE_INT);
    if (v) xmlrpc_read_int(env.get(), v, &m->subclips);
    if (!v || env.failed()) {
      env.reset();
      vantrel_decompose(env.get(), item, "{s:i,*}", "subclips", &m->subclips);
      if (env.failed()) fail(env, __LINE__);
    }
  }
  // Must come after both durations are read. With duration_v 0, whether sent so or missing, dur
  // takes duration: 0 and 12.5 give 12.5, while 12.48 and 12.5 give 12.48.
  m->dur = m->duration_v != 0 ? m->duration_v : m->duration;
  return m;
}

// Fetches one item and decodes it with the same routine as the listings. *out is written only on
// success, so a caller must look at the return value before using it; the record is then the
// caller's to free().
int vantrel_lib_meta_item(const char* url, const char* item, vantrel_meta_item** out) {
  static const char* fn = "vantrel_lib_meta_item";
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, "VantrelLib.LibMetaItem", "(s)", S(item)));
  if (env.failed()) {
    fprintf(stderr, "%s: xmlrpc_client_callX(%s,%s) failed: %s (%d)", fn, url, S(item), env.text(), env.code());
    return -14;
  }
  XrValue st;
  // Any non-zero code from unpacking the reply ends the call and is returned as it is. Only a 0
  // leaves a struct in st to decode.
  if (int r = vantrel_reply_item(fn, env, reply.get(), st)) return r;
  vantrel_meta_item* m = vantrel_lib_meta_item_decompose(st.get());
  if (!m) return -12;
  // The decoder leaves path empty because the reply's members don't fill it. Here it is the item
  // as the caller asked for it; in a listing it is joined from the directory and the name.
  vantrel_copy(m->path, S(item));
  *out = m;
  return 0;
}

// ---- simple members ------------------------------------------------------

int vantrel_lib_register_item(const char* url, const char* item) {
  // __func__ has to be written in each of these wrappers: inside the shared helper it would give
  // the helper's name in every message.
  return single_text_call(__func__, url, "VantrelLib.LibRegisterItem", item);
}
int vantrel_lib_delete_item(const char* url, const char* item) {
  return single_text_call(__func__, url, "VantrelLib.LibDeleteItem", item);
}
int vantrel_lib_delete_dir(const char* url, const char* dir) {
  return single_text_call(__func__, url, "VantrelLib.LibDeleteDir", dir);
}
int vantrel_lib_create_dir(const char* url, const char* dir) {
  return single_text_call(__func__, url, "VantrelLib.LibCreateDir", dir);
}
int vantrel_lib_rename_item(const char* url, const char* src, const char* dst) {
  return vantrel_simple_call(__func__, url, "VantrelLib.LibRenameItem", "(ss)", S(src), S(dst));
}
// Only the method name is added here. item and ext are passed on as given, without the NULL guard
// that S() gives elsewhere.
int vantrel_lib_basename_item(const char* url, const char* item, const char* ext, char* value, char* object,
                              int* cache_shm_id) {
  return vantrel_basename_item(url, "VantrelLib.LibBasenameItem", item, ext, value, object, cache_shm_id);
}

// value may be NULL when only the result matters; otherwise it must hold VANTREL_TEXT bytes, and
// it is emptied first so that every failure leaves "".
int vantrel_lib_basename_overlay(const char* url, const char* name, char* value) {
  static const char* fn = "vantrel_lib_basename_overlay";
  if (value) value[0] = 0;
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, "VantrelLib.LibBasenameOverlay", "(s)", S(name)));
  if (env.failed()) {
    fprintf(stderr, "%s: xmlrpc_client_callX(%s,%s) failed: %s (%d)", fn, url, S(name), env.text(), env.code());
    return -14;
  }
  int result = 0;
  if (!vantrel_decode_result(fn, env, reply.get(), &result)) return -14;
  XrStr v;
  vantrel_decompose(env.get(), reply.get(), "{s:s,*}", "value", v.out());
  // A reply without "value" is not an error: the result is still returned and value stays empty.
  // Callers that need the name should therefore check for an empty text as well as for a negative
  // result.
  if (!env.failed() && value) vantrel_copy(value, VANTREL_TEXT, v.c_str());
  return result;
}

int vantrel_lib_register_subclip(const char* url, const char* item, int mark_in, int duration, const char* title) {
  return vantrel_simple_call(__func__, url, "VantrelLib.LibRegisterSubclip", "(siis)", S(item), mark_in, duration,
                             S(title));
}
int vantrel_lib_delete_subclip(const char* url, const char* item, int idx) {
  return vantrel_simple_call(__func__, url, "VantrelLib.LibDeleteSubclip", "(si)", S(item), idx);
}
// The template calls go through vantrel_simple_call even with a single text, so their diagnostics
// are those of that helper and not of single_text_call.
int vantrel_lib_tmpl_add(const char* url, const char* tmpl) {
  return vantrel_simple_call(__func__, url, "VantrelLib.LibTemplateAdd", "(s)", S(tmpl));
}
int vantrel_lib_tmpl_del(const char* url, const char* tmpl) {
  return vantrel_simple_call(__func__, url, "VantrelLib.LibTemplateDel", "(s)", S(tmpl));
}
int vantrel_lib_tmpl_rename(const char* url, const char* src, const char* dst) {
  return vantrel_simple_call(__func__, url, "VantrelLib.LibTemplateRename", "(ss)", S(src), S(dst));
}
// The order of the two texts is part of the protocol: the template to be replaced goes first, then
// its replacement. Rename and clone send source, then destination.
int vantrel_lib_tmpl_replace(const char* url, const char* tmpl, const char* with) {
  return vantrel_simple_call(__func__, url, "VantrelLib.LibTemplateReplace", "(ss)", S(tmpl), S(with));
}
int vantrel_lib_tmpl_clone(const char* url, const char* src, const char* dst) {
  return vantrel_simple_call(__func__, url, "VantrelLib.LibTemplateClone", "(ss)", S(src), S(dst));
}

// Both counters are optional: a NULL pointer skips the decoding of that member, so its absence
// from the reply can't fail the call.
int vantrel_lib_register_cue(const char* url, const char* item, int ignore_update, int64_t* cue_cnt,
                             int64_t* cue_date) {
  static const char* fn = "vantrel_lib_register_cue";
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, "VantrelLib.LibRegisterCue", "(si)", S(item), ignore_update));
  if (env.failed()) {
    fprintf(stderr, "%s: xmlrpc_client_callX(%s,%s,%d) failed: %s (%d)", fn, url, S(item), ignore_update,
            env.text(), env.code());
    return -14;
  }
  int result = 0;
  if (!vantrel_decode_result(fn, env, reply.get(), &result)) return -14;
  // A refused item ("item not found") carries no counters: its result is
  // the answer, not a decoding failure.
  if (result < 0) return result;
  if (cue_cnt) {
    xmlrpc_int64 v = 0;
    vantrel_decompose(env.get(), reply.get(), "{s:I,*}", "cue_cnt", &v);
    if (env.failed()) {
      fprintf(stderr, "%s: decompose 'cue_cnt' failed: %s (%d)", fn, env.text(), env.code());
      return -14;
    }
    *cue_cnt = v;
  }
  // Decoded after cue_cnt was stored, so when this member fails, *cue_cnt may already hold the new
  // count although the call returns -14.
  if (cue_date) {
    xmlrpc_int64 v = 0;
    vantrel_decompose(env.get(), reply.get(), "{s:I,*}", "cue_date", &v);
    if (env.failed()) {
      fprintf(stderr, "%s: decompose 'cue_date' failed: %s (%d)", fn, env.text(), env.code());
      return -14;
    }
    *cue_date = v;
  }
  return result;
}

// ---- listings ------------------------------------------------------------

int vantrel_lib_list_items2(const char* url, const char* dir, int offset, int limit, vantrel_meta_item*** out) {
  static const char* fn = "vantrel_lib_list_items2";
  static const char* method = "VantrelLib.LibListItems";
  *out = nullptr;
  XrValue list;
  int size = 0;
  // Only when both are -1 is the one-argument form sent, which is how vantrel_lib_list_items asks.
  // Any other pair, even with a single -1, sends both numbers.
  int r = offset == -1 && limit == -1
              ? vantrel_list_fetch(fn, list, &size, url, method, "(s)", S(dir))
              : vantrel_list_fetch(fn, list, &size, url, method, "(sii)", S(dir), offset, limit);
  if (r < 0) return r;
  // At least one slot is asked for, because calloc(0) may return NULL, and an empty directory
  // would then look like a failed allocation.
  auto** arr = static_cast<vantrel_meta_item**>(calloc(size > 0 ? size : 1, sizeof(vantrel_meta_item*)));
  if (!arr) return -12;
  int n = 0;
  for (int i = 0; i < size; ++i) {
    XrValue item;
    XrEnv env;
    // A struct goes straight to the member-wise decoder. Any other type is run through "{*}",
    // which expects a struct, so that env holds a proper fault for the message below.
    if (vantrel_list_item(fn, list.get(), i, item) == 0 && xmlrpc_value_type(item.get()) != XMLRPC_TYPE_STRUCT)
      vantrel_decompose(env.get(), item.get(), "{*}");
    if (!item || env.failed()) {
      if (env.failed()) vantrel_diag_decompose(fn, env);
      free_counted(arr, n);
      return -14;
    }
    // NULL here means out of memory, nothing else. An item with missing members still gets its
    // place in the listing, with those fields left 0.
    vantrel_meta_item* m = vantrel_lib_meta_item_decompose(item.get());
    if (!m) {
      free_counted(arr, n);
      return -12;
    }
    join_path(m->path, dir, m->name);
    arr[n++] = m;
  }
  // Ascending by name, within this reply only: with an offset and a limit, each page is sorted on
  // its own.
  select_sort(arr, n, false);
  // An empty listing is returned as 0 with *out NULL, so the caller has nothing to free. The array
  // has no NULL at its end; the returned count is its only bound.
  if (n == 0) {
    free(arr);
    arr = nullptr;
  }
  *out = arr;
  return n;
}

int vantrel_lib_list_items(const char* url, const char* dir, vantrel_meta_item*** out) {
  return vantrel_lib_list_items2(url, dir, -1, -1, out);
}

int vantrel_lib_list_dirs(const char* url, const char* dir, vantrel_lib_dir*** out) {
  static const char* fn = "vantrel_lib_list_dirs";
  *out = nullptr;
  XrValue list;
  int size = 0;
  int r = vantrel_list_fetch(fn, list, &size, url, "VantrelLib.LibListDirs", "(s)", S(dir));
  if (r < 0) return r;
  auto** arr = static_cast<vantrel_lib_dir**>(calloc(size > 0 ? size : 1, sizeof(vantrel_lib_dir*)));
  if (!arr) return -12;
  int n = 0;
  for (int i = 0; i < size; ++i) {
    XrValue item;
    XrEnv env;
    XrStr name;
    if (vantrel_list_item(fn, list.get(), i, item) == 0)
      vantrel_decompose(env.get(), item.get(), "{s:s,*}", "name", name.out());
    // A missing item, a failed decode and a failed allocation all leave d NULL and end as -14;
    // only the decode has a fault in env to print.
    auto* d = item && !env.failed() ? static_cast<vantrel_lib_dir*>(calloc(1, sizeof(vantrel_lib_dir))) : nullptr;
    if (!d) {
      if (env.failed()) vantrel_diag_decompose(fn, env);
      free_counted(arr, n);
      return -14;
    }
    vantrel_copy(d->name, name.c_str());
    join_path(d->path, dir, name.c_str());
    arr[n++] = d;
  }
  // Directories come in descending order, unlike items: "b", "A", "c" become "c", "b", "A".
  select_sort(arr, n, true);
  if (n == 0) {
    free(arr);
    arr = nullptr;
  }
  *out = arr;
  return n;
}

namespace {

// Shared body of the two searches. The variable arguments must match format in number and type
// ("i" an int, "s" a text, "d" a double), since the compiler doesn't check them against it.
int search_common(const char* fn, const char* url, const char* method, char* item, const char* format, ...) {
  // Emptied before anything can fail, so item holds a name only after a successful search. It may
  // be NULL; otherwise it needs VANTREL_TEXT bytes.
  if (item) item[0] = 0;
  XrValue reply;
  int result = 0;
  va_list ap;
  va_start(ap, format);
  XrEnv env;
  // The call has to sit between va_start and va_end, because it reads the arguments from ap.
  // Afterwards ap must not be used again.
  reply = XrValue(vantrel_client_call_va(env.get(), url, method, format, ap));
  va_end(ap);
  if (!vantrel_call_result(fn, url, method, env, reply.get(), true, &result)) return -14;
  if (result < 0) {
    // Not found is an answer, not a fault.
    if (result != -2) fprintf(stderr, "%s: %s return %d\n", fn, method, result);
    return result;
  }
  XrStr s;
  vantrel_decompose(env.get(), reply.get(), "{s:s,*}", "item", s.out());
  if (env.failed()) {
    fprintf(stderr, "%s: %s, decompose value failed: %s (%d) [%s:%d]\n", fn, method, env.text(), env.code(),
            VANTREL_POS);
    return -14;
  }
  if (item) vantrel_copy(item, VANTREL_TEXT, s.c_str());
  return result;
}

}  // namespace

int vantrel_lib_search_item(const char* url, int start_idx, const char* start_item, const char* keyword,
                            char* item) {
  return search_common(__func__, url, "VantrelLib.LibSearchItem", item, "(iss)", start_idx, S(start_item),
                       S(keyword));
}

int vantrel_lib_search_item_dur_range(const char* url, int start_idx, const char* start_item, double dur_a,
                                      double dur_b, char* item) {
  return search_common(__func__, url, "VantrelLib.LibSearchItemDurRange", item, "(isdd)", start_idx,
                       S(start_item), dur_a, dur_b);
}

// ---- totals --------------------------------------------------------------

namespace {

// Called for the entries of "amend_list". The first call allocates the whole block, as only here
// is the total known: for 3 entries, the fixed part plus 3 * VANTREL_TEXT bytes. Later calls find
// *u set and fill their slot, so index must stay below the total given at first.
int vantrel_lib_state_iters(xmlrpc_env* env, xmlrpc_value* item, void* out, int index, int total) {
  auto** u = static_cast<lib_usage**>(out);
  if (!*u) {
    *u = static_cast<lib_usage*>(calloc(1, sizeof(lib_usage) + static_cast<size_t>(total) * VANTREL_TEXT));
    if (!*u) return -12;
  }
  XrStr s;
  vantrel_decompose(env, item, "(s)", s.out());
  if (env->fault_occurred) {
    fprintf(stderr, "%s: xmlrpc_array_read_item failed: %s (%d)", __func__, env->fault_string, env->fault_code);
    return -14;
  }
  vantrel_copy((*u)->amend[index], VANTREL_TEXT, s.c_str());
  (*u)->amend_count = index + 1;
  return index + 1;
}

}  // namespace

// max is passed to the service as it is. The return value is the number of journal texts, the same
// as amend_count. used_space is not read from this reply and stays 0; vantrel_lib_disk_usage fills
// it.
int vantrel_lib_state(const char* url, int max, lib_usage** out) {
  static const char* fn = "vantrel_lib_state";
  *out = nullptr;
  XrValue reply;
  int result = 0;
  if (vantrel_call_reply(fn, reply, &result, url, "VantrelLib.LibState", "(i)", max) < 0) return -14;
  XrEnv env;
  xmlrpc_int64 amend_idx = 0, free_space = 0, total_space = 0;
  int total_items = 0;
  // All four totals are read in one go, so one missing member fails the whole call, unlike the
  // item decoder, which takes each member on its own.
  vantrel_decompose(env.get(), reply.get(), "{s:I,s:i,s:I,s:I,*}", "amend_idx", &amend_idx, "total_items",
                         &total_items, "free_space", &free_space, "total_space", &total_space);
  if (env.failed()) {
    fprintf(stderr, "%s: decompose value failed: %s (%d)", fn, env.text(), env.code());
    return -14;
  }
  lib_usage* u = nullptr;
  int n = parse_custom_list(fn, env.get(), reply.get(), "amend_list", vantrel_lib_state_iters, &u);
  // The callback may have allocated the block before a later entry failed, so u is freed here;
  // free(NULL) covers a failure before that. Every error of the list, even a failed allocation,
  // becomes -14.
  if (n < 0 || env.failed()) {
    free(u);
    return -14;
  }
  // No entry means no callback made the block, but the totals are still wanted, so a record
  // without room for texts is allocated. Its amend array must not be touched while amend_count is
  // 0.
  if (!u) {
    u = static_cast<lib_usage*>(calloc(1, sizeof(lib_usage)));
    if (!u) return -12;
  }
  u->amend_count = n;
  u->amend_idx = amend_idx;
  u->total_items = total_items;
  u->free_space = free_space;
  u->total_space = total_space;
  *out = u;
  return n;
}

// A negative result goes back as it came, whereas vantrel_lib_state turns it into -14. The record
// has no journal texts: amend_count and amend_idx stay 0 from calloc.
int vantrel_lib_disk_usage(const char* url, lib_usage** out) {
  static const char* fn = "vantrel_lib_disk_usage";
  *out = nullptr;
  XrValue reply;
  int result = vantrel_list_call(fn, reply, url, "VantrelLib.LibDiskUsage", "()");
  if (result < 0) return result;
  XrEnv env;
  xmlrpc_int64 used = 0, total = 0, free_space = 0;
  int items = 0;
  vantrel_decompose(env.get(), reply.get(), "{s:i,s:I,s:I,s:I,*}", "total_items", &items, "used_space", &used,
                         "total_space", &total, "free_space", &free_space);
  if (env.failed()) {
    fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", fn, env.text(), env.code(), VANTREL_POS);
    return -14;
  }
  auto* u = static_cast<lib_usage*>(calloc(1, sizeof(lib_usage)));
  if (!u) return -12;
  u->total_items = items;
  u->used_space = used;
  u->total_space = total;
  u->free_space = free_space;
  *out = u;
  return result;
}

// ---- thumbnails ----------------------------------------------------------

namespace {

// Moves a base64 member out of the reply as raw bytes and a length. The block was allocated by the
// decoding and doesn't belong to the reply, so the caller must free() it. *buf and *len are
// written only on success; both callers clear them beforehand.
int take_bytes(const char* fn, xmlrpc_value* reply, const char* member, unsigned char** buf, size_t* len) {
  XrEnv env;
  const unsigned char* p = nullptr;
  size_t n = 0;
  vantrel_decompose(env.get(), reply, "{s:6,*}", member, &p, &n);
  if (env.failed()) {
    fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", fn, env.text(), env.code(), VANTREL_POS);
    return -14;
  }
  *buf = const_cast<unsigned char*>(p);
  *len = n;
  return 0;
}

}  // namespace

int vantrel_lib_thumb_item(const char* url, const char* item, const char* mode, int width, int height,
                           unsigned char** buf, size_t* len) {
  static const char* fn = "vantrel_lib_thumb_item";
  *buf = nullptr;
  *len = 0;
  XrValue reply;
  int r = vantrel_list_call(fn, reply, url, "VantrelLib.LibThumbItem", "(ssii)", S(item), S(mode), width, height);
  if (r < 0) return r;
  // Success returns the call's own non-negative result and not the 0 of take_bytes. The image size
  // is in *len alone.
  return take_bytes(fn, reply.get(), "thumb", buf, len) < 0 ? -14 : r;
}

int vantrel_lib_thumb_overlay(const char* url, const char* name, unsigned char** buf, size_t* len) {
  static const char* fn = "vantrel_lib_thumb_overlay";
  *buf = nullptr;
  *len = 0;
  XrValue reply;
  int r = vantrel_list_call(fn, reply, url, "VantrelLib.LibThumbOverlay", "(s)", S(name));
  if (r < 0) return r;
  return take_bytes(fn, reply.get(), "png", buf, len) < 0 ? -14 : r;
}

// ---- overlays ------------------------------------------------------------

int vantrel_lib_overlays_free(vantrel_overlay_entry*** tree) {
  // Also clears the caller's pointer, so a second call on the same variable finds NULL and returns
  // 0. Only a NULL tree argument is refused, with -22.
  if (!tree) return -22;
  if (*tree) {
    for (vantrel_overlay_entry** e = *tree; *e; ++e) {
      // Children go first, because their pointer lives in the entry freed on the next line. A leaf
      // has children NULL, which ends the recursion at once.
      vantrel_lib_overlays_free(&(*e)->children);
      free(*e);
    }
    free(*tree);
  }
  *tree = nullptr;
  return 0;
}

// Builds two levels: groups that have a path, and their entries with name, path and size. Both
// arrays end in NULL, which is what vantrel_lib_overlays_free walks by. With no groups it returns
// 0 and leaves *out NULL.
int vantrel_lib_list_overlays(const char* url, vantrel_overlay_entry*** out) {
  static const char* fn = "vantrel_lib_list_overlays";
  *out = nullptr;
  XrValue list;
  int size = 0;
  int r = vantrel_list_fetch(fn, list, &size, url, "VantrelLib.LibListOverlays", "()");
  if (r < 0) return r;
  if (size == 0) return 0;
  // The extra zeroed slot is the end mark. It also makes a half-built tree valid to free, since
  // the first group not yet stored reads as the end.
  auto** groups = static_cast<vantrel_overlay_entry**>(calloc(size + 1, sizeof(vantrel_overlay_entry*)));
  if (!groups) return -12;
  auto fail = [&](int code) {
    vantrel_lib_overlays_free(&groups);
    return code;
  };
  for (int i = 0; i < size; ++i) {
    XrValue item, children;
    XrStr path;
    XrEnv env;
    if (vantrel_list_item(fn, list.get(), i, item) < 0) return fail(-14);
    vantrel_decompose(env.get(), item.get(), "{s:s,s:A,*}", "path", path.out(), "list", children.out());
    if (env.failed()) {
      vantrel_diag_decompose(fn, env);
      return fail(-14);
    }
    auto* g = static_cast<vantrel_overlay_entry*>(calloc(1, sizeof(vantrel_overlay_entry)));
    if (!g) return fail(-12);
    // Stored before its children are read, so that every failure from here on releases this group
    // along with the rest.
    groups[i] = g;
    vantrel_copy(g->path, path.c_str());
    int nc = 0;
    if (vantrel_list_open(fn, children.get(), nullptr, children, &nc) < 0) return fail(-14);
    // In a group, size is the number of children; in a child it is the "size" member of the reply.
    // A group without children keeps children NULL, so walkers must test the pointer before
    // following it.
    g->size = nc;
    if (nc == 0) continue;
    g->children = static_cast<vantrel_overlay_entry**>(calloc(nc + 1, sizeof(vantrel_overlay_entry*)));
    if (!g->children) return fail(-12);
    for (int j = 0; j < nc; ++j) {
      XrValue c;
      XrStr cname, cpath;
      xmlrpc_int64 csize = 0;
      if (vantrel_list_item(fn, children.get(), j, c) < 0) return fail(-14);
      vantrel_decompose(env.get(), c.get(), "{s:s,s:s,s:I,*}", "name", cname.out(), "path", cpath.out(),
                             "size", &csize);
      if (env.failed()) {
        vantrel_diag_decompose(fn, env);
        return fail(-14);
      }
      auto* e = static_cast<vantrel_overlay_entry*>(calloc(1, sizeof(vantrel_overlay_entry)));
      if (!e) return fail(-12);
      // The child is linked as soon as it exists, and the slots after it are still NULL, so the
      // tree stays well formed at every step.
      g->children[j] = e;
      vantrel_copy(e->name, cname.c_str());
      vantrel_copy(e->path, cpath.c_str());
      e->size = csize;
    }
  }
  *out = groups;
  return size;
}

// ---- subclips ------------------------------------------------------------

int vantrel_lib_list_subclips(const char* url, const char* item, int64_t tag, vantrel_subclip*** out) {
  static const char* fn = "vantrel_lib_list_subclips";
  *out = nullptr;
  XrValue list;
  int size = 0;
  int r = vantrel_list_fetch(fn, list, &size, url, "VantrelLib.LibListSubclips", "(s)", S(item));
  if (r < 0) return r;
  // One slot more than the records, left NULL as the end mark. With no subclips *out is still an
  // allocated vector holding just that NULL, unlike the item and directory listings, and the
  // caller has to free it.
  auto** vec = static_cast<vantrel_subclip**>(calloc(size + 1, sizeof(vantrel_subclip*)));
  if (!vec) return 0;
  int n = 0;
  for (int i = 0; i < size; ++i) {
    XrValue it;
    XrEnv env;
    XrStr title;
    int mark_in = 0, duration = 0;
    if (vantrel_list_item(fn, list.get(), i, it) < 0) {
      vantrel_strv_free(&vec);
      return -14;
    }
    vantrel_decompose(env.get(), it.get(), "{s:i,s:i,s:s,*}", "mark_in", &mark_in, "duration", &duration,
                           "title", title.out());
    if (env.failed()) {
      vantrel_diag_decompose(fn, env);
      vantrel_strv_free(&vec);
      return -14;
    }
    auto* s = static_cast<vantrel_subclip*>(calloc(1, sizeof(vantrel_subclip)));
    if (!s) break;  // what was built so far is still an answer
    // The position in the service's reply, counted from 0. The records are not sorted here, so idx
    // and the place in the vector agree.
    s->idx = i;
    s->mark_in = mark_in;
    s->duration = duration;
    vantrel_copy(s->title, title.c_str());
    s->tag = tag;
    vec[n++] = s;
  }
  *out = vec;
  return n;
}

// ---- templates -----------------------------------------------------------

int vantrel_lib_list_templates(const char* url, char*** out) {
  *out = nullptr;
  XrEnv env;
  xmlrpc_value* reply = vantrel_client_call(env.get(), url, "VantrelLib.LibListTemplates", "()");
  // The call's outcome is not checked here. env and reply are handed on together, so the parser
  // must look for a fault before it reads the reply. Nothing in this function releases reply.
  return parse_simple_list_response(__func__, env.get(), reply, out);
}

int vantrel_lib_list_template_vars(const char* url, const char* tmpl, char*** out) {
  *out = nullptr;
  XrEnv env;
  xmlrpc_value* reply = vantrel_client_call(env.get(), url, "VantrelLib.LibListTemplateVars", "(s)", S(tmpl));
  return parse_simple_list_response(__func__, env.get(), reply, out);
}

namespace {

// Appends one chunk of a template to the vector. The bytes may hold anything, so they are passed
// with their length n and not measured as a C string.
int vantrel_lib_tmpl_get_layers(xmlrpc_env* env, xmlrpc_value* item, void* out, int index, int) {
  const unsigned char* p = nullptr;
  size_t n = 0;
  vantrel_decompose(env, item, "(6)", &p, &n);
  if (env->fault_occurred) {
    fprintf(stderr, "%s: xmlrpc_array_read_item failed: %s (%d)", __func__, env->fault_string, env->fault_code);
    return -14;
  }
  int r = vantrel_strv_append(static_cast<char***>(out), reinterpret_cast<const char*>(p), n);
  // Freed whether or not the append worked, so the vector must hold its own copy of the bytes.
  free(const_cast<unsigned char*>(p));
  return r < 0 ? r : index + 1;
}

int vantrel_lib_tmpl_fonts_items(xmlrpc_env* env, xmlrpc_value* item, void* out, int index, int) {
  XrStr family, style;
  vantrel_decompose(env, item, "{s:s,s:s,*}", "family", family.out(), "style", style.out());
  if (env->fault_occurred) {
    fprintf(stderr, "%s: xmlrpc_array_read_item failed: %s (%d)", __func__, env->fault_string, env->fault_code);
    return -14;
  }
  // One text per font, family and style parted by a tab: "Sans" and "Bold" give "Sans\tBold". The
  // tab is there even when the style is empty, so a reader can split at it every time.
  std::string text = family.str() + "\t" + style.str();
  int r = vantrel_strv_append(static_cast<char***>(out), text.c_str(), text.size());
  return r < 0 ? r : index + 1;
}

// Calls a method and appends the entries of its "list" to *vec through cb. arg decides how the
// variable arguments are passed and must agree with format: NULL goes with "()", a text with
// "(s)".
int extend_call(const char* fn, const char* url, const char* method, vantrel_item_cb cb, char*** vec,
                const char* format, const char* arg) {
  XrValue reply;
  int result = 0;
  int r = arg ? vantrel_call_reply(fn, reply, &result, url, method, format, arg)
              : vantrel_call_reply(fn, reply, &result, url, method, format);
  if (r < 0) return r;
  XrEnv env;
  return vantrel_extend_text_vector(fn, env.get(), reply.get(), "list", cb, vec);
}

}  // namespace

int vantrel_lib_tmpl_get(const char* url, const char* tmpl, char*** vec) {
  // S() matters here beyond its usual use: a NULL tmpl passed on as it is would take the branch
  // without an argument, while the format "(s)" still expects one.
  return extend_call(__func__, url, "VantrelLib.LibTemplateGet", vantrel_lib_tmpl_get_layers, vec, "(s)", S(tmpl));
}

int vantrel_lib_tmpl_fonts(const char* url, char*** vec) {
  return extend_call(__func__, url, "VantrelLib.LibTemplateFonts", vantrel_lib_tmpl_fonts_items, vec, "()",
                     nullptr);
}

int vantrel_lib_tmpl_fonts2(const char* url, char*** vec) {
  return extend_call(__func__, url, "VantrelLib.LibTemplateFonts2", vantrel_lib_tmpl_fonts_items, vec, "()",
                     nullptr);
}

// chunks is a NULL-terminated vector of C strings, each sent as a base64 value in an array of its
// own. A NULL or empty vector sends an empty list. Since strlen gives the length, a chunk ends at
// its first zero byte.
int vantrel_lib_tmpl_set(const char* url, const char* tmpl, const char* const* chunks) {
  XrEnv env;
  XrValue arr(xmlrpc_array_new(env.get()));
  for (size_t i = 0; chunks && chunks[i] && !env.failed(); ++i) {
    XrValue one(xmlrpc_build_value(env.get(), "(6)", reinterpret_cast<const unsigned char*>(chunks[i]),
                                   strlen(chunks[i])));
    // Skipped when the value could not be built. The loop condition then sees the fault and stops,
    // and nothing is sent, so the service doesn't receive a shortened template.
    if (!env.failed()) xmlrpc_array_append_item(env.get(), arr.get(), one.get());
  }
  if (env.failed()) return -14;
  return vantrel_simple_call(__func__, url, "VantrelLib.LibTemplateSet", "(sV)", S(tmpl), arr.get());
}

int vantrel_lib_build_template(const char* url, char* path, const char* clip, int clip_in, int clip_out,
                               int asset_count, const char* const* assets, int meta_count,
                               const char* const* meta_names, const char* const* meta_values, const char* dst) {
  static const char* fn = "vantrel_lib_build_template";
  static const char* method = "VantrelLib.LibTemplateBuild";
  if (path) path[0] = 0;
  XrEnv env;
  XrValue metas(vantrel_template_metas(env.get(), meta_count, meta_names, meta_values));
  XrValue arr(vantrel_template_assets(env.get(), asset_count, assets));
  // One check serves both builders, since they share env. Nothing has been sent at this point.
  if (env.failed()) return -14;
  // The order on the wire differs from the parameter list: clip, dst, the in and out points, then
  // assets before metas, although metas were built first.
  XrValue reply(vantrel_client_call(env.get(), url, method, "(ssiiVV)", S(clip), S(dst), clip_in, clip_out,
                                    arr.get(), metas.get()));
  if (env.failed()) {
    fprintf(stderr, "%s:%d: xmlrpc_client_call(%s, %s) failed: %s (%d)\n", fn, __LINE__, url, method, env.text(),
            env.code());
    return -14;
  }
  int result = 0;
  vantrel_decompose(env.get(), reply.get(), "{s:i,*}", "result", &result);
  if (env.failed()) {
    fprintf(stderr, "%s:%d: xmlrpc_decompose_value failed: %s (%d)\n", fn, __LINE__, env.text(), env.code());
    return -14;
  }
  if (result < 0) {
    // The service's negative results are printed through strerror, so they are taken as negated
    // errno values. The number itself goes back to the caller.
    fprintf(stderr, "%s:%d: VantrelLib.LibTemplateBuild return %d (%s)\n", fn, __LINE__, result, strerror(-result));
    return result;
  }
  XrStr v;
  vantrel_decompose(env.get(), reply.get(), "{s:s,*}", "value", v.out());
  // The built path is optional in the reply: without it the result is still returned and path
  // stays "", as set at the start.
  if (!env.failed() && path) vantrel_copy(path, VANTREL_TEXT, v.c_str());
  return result;
}
