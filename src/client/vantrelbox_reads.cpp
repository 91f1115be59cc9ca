// VantrelBox.* calls whose replies carry more than the state: event reads,
// the playlist names, error-flag and library lists.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "utf8.h"
#include "vantrel_transport.h"
#include "vantrelbox.h"

namespace {

// The position comes from the caller through VANTREL_POS, so the message points at the failed call
// and not at this helper.
void diag_call(const char* fn, const char* url, const char* method, const XrEnv& env, const char* file, int line) {
  fprintf(stderr, "%s: xmlrpc_client_callX(%s, %s) failed: %s (%d) [%s:%d]\n", fn, url, method, env.text(), env.code(),
          file, line);
}

void diag_decompose(const char* fn, const XrEnv& env, const char* file, int line) {
  fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", fn, env.text(), env.code(), file, line);
}

// An optional struct member of type "s"/"I": absent leaves the output as it is.
bool optional_member(xmlrpc_env* env, xmlrpc_value* st, const char* key, xmlrpc_value** out) {
  // A missing key is no fault to xmlrpc-c, it just sets *out to null; hence both the fault and the
  // pointer are tested.
  xmlrpc_struct_find_value(env, st, key, out);
  return !env->fault_occurred && *out;
}

}  // namespace

int vantrelbox_get_state(const char* url, int bus, vantrelbox_state* st) {
  static const char* const method = "VantrelBox.GetState";
  vantrelbox_state local;
  // vantrelbox_state_decompose returns 0 at once for a null state, so the local one makes sure a
  // malformed reply is still noticed when the caller wants no state.
  if (!st) st = &local;
  // Cleared before the call, so after any failure the caller reads zeros and not old values.
  memset(st, 0, sizeof *st);
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, method, "(i)", bus));
  if (env.failed()) {
    diag_call(__func__, url, method, env, VANTREL_POS);
    return -EFAULT;
  }
  if (vantrelbox_state_decompose(env.get(), reply.get(), st) != 0) {
    diag_decompose(__func__, env, VANTREL_POS);
    return -EFAULT;
  }
  return 0;
}

// Returns the number of names and leaves the array to the caller, who has to free it. On failure
// *names stays null.
int vantrelbox_list_playlists(const char* url, int bus, char*** names, vantrelbox_state* st) {
  static const char* const method = "VantrelBox.ListPlaylists";
  if (st) memset(st, 0, sizeof *st);
  if (!names) return -EINVAL;
  *names = nullptr;
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, method, "(i)", bus));
  int r = parser_std_response(env, url, method, __func__, reply, st);
  if (r < 0) return r;
  XrValue list;
  int size = 0;
  if (vantrel_list_open(__func__, reply.get(), "list", list, &size)) return -EFAULT;
  char** out = nullptr;
  vantrel_strv_ensure(&out);
  for (int i = 0; i < size; ++i) {
    XrValue item;
    XrStr name;
    // A fresh environment for each item, so every read starts without a fault. It is released at
    // the end of the pass, as are item and name; out is not, hence the explicit frees before the
    // error returns.
    XrEnv ienv;
    if (vantrel_list_item(__func__, list.get(), i, item) != 0) {
      vantrel_strv_free(&out);
      return -EFAULT;
    }
    // One-element arrays by the wire rules; a plain string is taken too.
    if (xmlrpc_value_type(item.get()) == XMLRPC_TYPE_STRING)
      xmlrpc_read_string(ienv.get(), item.get(), name.out());
    else
      vantrel_decompose(ienv.get(), item.get(), "(s)", name.out());
    if (ienv.failed()) {
      fprintf(stderr, "%s: xmlrpc_array_read_item failed: %s (%d)", __func__, ienv.text(), ienv.code());
      vantrel_strv_free(&out);
      return -EFAULT;
    }
    vantrel_strv_append(&out, name.c_str(), strlen(name.c_str()));
  }
  *names = out;
  // Any unreadable item ends the call, so size is also the number of names appended.
  return size;
}

// Counterpart of vantrelbox_errorflag_list: the records are elements of one array and must not be
// passed to vantrelbox_event_unref singly. A second call finds null and does nothing.
int vantrelbox_errorflag_free(vantrelbox_event** events) {
  if (!events) return -EINVAL;
  delete[] *events;
  *events = nullptr;
  return 0;
}

// Returns the number of records and hands over an array to be freed with
// vantrelbox_errorflag_free. It is all or nothing: one bad item drops the whole array.
int vantrelbox_errorflag_list(const char* url, int bus, int mask, vantrelbox_event** events, vantrelbox_state* st) {
  static const char* const method = "VantrelBox.ErrorFlagList";
  if (st) memset(st, 0, sizeof *st);
  if (!events) return -EINVAL;
  *events = nullptr;
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, method, "(ii)", bus, mask));
  int r = parser_std_response(env, url, method, __func__, reply, st);
  if (r < 0) return r;
  XrValue list;
  int size = 0;
  if (vantrel_list_open(__func__, reply.get(), "list", list, &size)) return -EFAULT;
  // One record per item and a zeroed one that ends the array.
  vantrelbox_event* out = new (std::nothrow) vantrelbox_event[static_cast<size_t>(size) + 1];
  if (!out) return -ENOMEM;
  for (int i = 0; i < size; ++i) {
    XrValue item;
    if (vantrel_list_item(__func__, list.get(), i, item) != 0) {
      delete[] out;
      return -EFAULT;
    }
    XrEnv ienv;
    XrStr media_id, start_time;
    xmlrpc_int64 start = 0;
    // The three named members are required, while the * lets others through; comment, sys_id and
    // flags are therefore looked up one by one below.
    vantrel_decompose(ienv.get(), item.get(), "{s:s,s:s,s:I,*}", "media_id", media_id.out(), "start_time",
                           start_time.out(), "start", &start);
    if (ienv.failed()) {
      fprintf(stderr, "%s:%d: xmlrpc_decompose_value(ssI) failed: %s (%d)", __func__, __LINE__, ienv.text(),
              ienv.code());
      delete[] out;
      return -EFAULT;
    }
    // Filled in place in the array, so the delete[] of a later failure also covers this record.
    vantrelbox_event& ev = out[i];
    ev.media_id.assign(media_id.c_str(), utf8_cut_len(media_id.c_str(), strlen(media_id.c_str()), VANTRELBOX_TEXT_LEN));
    ev.start_time.assign(start_time.c_str(),
                         utf8_cut_len(start_time.c_str(), strlen(start_time.c_str()), VANTRELBOX_TC_LEN));
    ev.start = start;
    XrValue v;
    XrStr comment;
    xmlrpc_int64 n = 0;
    if (optional_member(ienv.get(), item.get(), "comment", v.out())) {
      xmlrpc_read_string(ienv.get(), v.get(), comment.out());
      // The item's comment is kept as the event's title.
      ev.title.assign(comment.c_str(), utf8_cut_len(comment.c_str(), strlen(comment.c_str()), VANTRELBOX_TEXT_LEN));
    }
    if (optional_member(ienv.get(), item.get(), "sys_id", v.out())) {
      xmlrpc_read_i8(ienv.get(), v.get(), &n);
      ev.sys_id = n;
    }
    if (optional_member(ienv.get(), item.get(), "flags", v.out())) {
      // n may still hold sys_id from the read above.
      n = 0;
      xmlrpc_read_i8(ienv.get(), v.get(), &n);
      // The flags travel as a signed number; the cast keeps the bits, so -1 means all 64 set.
      ev.flags = static_cast<uint64_t>(n);
    }
    if (ienv.failed()) {
      fprintf(stderr, "%s:%d: xmlrpc_decompose_value(ssI) failed: %s (%d)", __func__, __LINE__, ienv.text(),
              ienv.code());
      delete[] out;
      return -EFAULT;
    }
  }
  *events = out;
  return size;
}

int vantrelbox_errorflag_list128(const char* url, int bus, vantrelbox_event** events, vantrelbox_state* st) {
  return vantrelbox_errorflag_list(url, bus, 128, events, st);
}

// Failures are gathered in r and handled at the single exit below, so v never comes back with part
// of a list. On success the result is the entry count.
int vantrelbox_lib_list(const char* url, int bus, int list_no, librefs* v, vantrelbox_state* st) {
  static const char* const method = "VantrelBox.LibList";
  if (st) memset(st, 0, sizeof *st);
  if (!v) return -EINVAL;
  // Must come before the call, because the failure exit runs librefs_destroy on v even when no
  // reply arrived.
  librefs_init(v);
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, method, "(ii)", bus, list_no));
  int r = parser_std_response(env, url, method, __func__, reply, st);
  XrValue list;
  int size = 0;
  if (r >= 0) r = vantrel_list_open(__func__, reply.get(), "list", list, &size);
  for (int i = 0; r >= 0 && i < size; ++i) {
    XrValue item;
    if (vantrel_list_item(__func__, list.get(), i, item) != 0) {
      r = -EFAULT;
      break;
    }
    XrEnv ienv;
    XrStr origin, object;
    int ref = 0;
    vantrel_decompose(ienv.get(), item.get(), "{s:s,s:s,s:i,*}", "origin", origin.out(), "object", object.out(),
                           "ref", &ref);
    if (ienv.failed()) {
      vantrel_diag_decompose(__func__, ienv);
      r = -EFAULT;
      break;
    }
    // Created after the item has been decoded, so the breaks above have no entry to free.
    auto* e = new librefs_entry();
    // An origin the library has not told yet arrives empty: it stays unset.
    if (*origin.c_str()) e->origin = origin.str();
    e->object = object.str();
    e->ref = ref;
    librefs_push(v, e);
  }
  if (r < 0) {
    librefs_destroy(v);
    return r;
  }
  return v->count();
}

// Turns one reply struct into an event: the text gives the line's fields, the state's er numbers
// give the runtime ones. Returns 0 with a reference the caller must drop, -EFAULT for a malformed
// struct, or -EINVAL when ev is null or the line yields no event; *ev is null in each failure
// where ev was given.
int vantrelbox_get_event_parse(xmlrpc_env* env, xmlrpc_value* item, vantrelbox_event** ev, int64_t* index,
                               vantrelbox_state* st) {
  vantrelbox_state local;
  // A state is needed even if the caller wants none, since flags, sys_id, start, amend and the
  // index are taken from it.
  if (!st) st = &local;
  if (!ev) return -EINVAL;
  *ev = nullptr;
  XrStr line;
  vantrel_decompose(env, item, "{s:s,*}", "event", line.out());
  if (env->fault_occurred) {
    fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", __func__, env->fault_string, env->fault_code,
            VANTREL_POS);
    return -EFAULT;
  }
  vantrelbox_event* e = vantrelbox_event_parse_line(line.c_str());
  if (!e) return -EINVAL;
  if (vantrelbox_state_decompose(env, item, st) != 0) {
    fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", __func__, env->fault_string, env->fault_code,
            VANTREL_POS);
    // The event is already built here and has not been handed out, so it has to be dropped.
    vantrelbox_event_unref(&e);
    return -EFAULT;
  }
  // With er = {2, 40, 1000, 0, 3} the event gets flags 2 (play sent), sys_id 40 and start 1000,
  // and the index is 3; er[3] is not used here.
  e->flags = static_cast<uint64_t>(st->er[0]);
  e->sys_id = st->er[1];
  e->start = st->er[2];
  e->amend = st->amend;
  if (index) *index = st->er[4];
  *ev = e;
  return 0;
}

int vantrelbox_get_event(const char* url, int bus, int index, vantrelbox_event** ev, vantrelbox_state* st) {
  static const char* const method = "VantrelBox.GetEvent";
  if (st) memset(st, 0, sizeof *st);
  if (!ev) return -EINVAL;
  *ev = nullptr;
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, method, "(ii)", bus, index));
  if (env.failed()) {
    diag_call(__func__, url, method, env, VANTREL_POS);
    return -EFAULT;
  }
  // The result is read before the event, so a refusal reaches the caller with its own negative
  // code and not as a parse error. The state stays zeroed then.
  int result = 0;
  vantrel_decompose(env.get(), reply.get(), "{s:i,*}", "result", &result);
  if (env.failed()) {
    diag_decompose(__func__, env, VANTREL_POS);
    return -EFAULT;
  }
  if (result < 0) return result;
  return vantrelbox_get_event_parse(env.get(), reply.get(), ev, nullptr, st);
}

// indexes goes in as the wanted positions and comes back as those of the events received, so
// indexes[k] belongs to events[k] for each k below the returned count. The caller owns one
// reference to each of these events.
int vantrelbox_get_events2(const char* url, int bus, int count, int64_t* indexes, vantrelbox_event** events,
                           vantrelbox_state* st) {
  static const char* const method = "VantrelBox.GetEvents2";
  if (st) memset(st, 0, sizeof *st);
  // With count 0 both arrays may be null; the call is still made.
  if (count < 0 || (count > 0 && (!indexes || !events))) return -EINVAL;
  XrEnv env;
  XrValue list(xmlrpc_array_new(env.get()));
  for (int i = 0; i < count && !env.failed(); ++i) {
    // Each index travels in an array of its own: 4 and 7 are sent as [[4], [7]].
    xmlrpc_value* one = xmlrpc_build_value(env.get(), "(I)", static_cast<xmlrpc_int64>(indexes[i]));
    if (!env.failed()) xr_array_append(env.get(), list.get(), one);
  }
  XrValue reply;
  if (!env.failed()) *reply.out() = vantrel_client_call(env.get(), url, method, "(iA)", bus, list.get());
  // Faults from building the list end up here too, as the same env is used for both.
  if (env.failed()) {
    diag_call(__func__, url, method, env, VANTREL_POS);
    return -EFAULT;
  }
  int result = 0;
  vantrel_decompose(env.get(), reply.get(), "{s:i,*}", "result", &result);
  if (env.failed()) {
    diag_decompose(__func__, env, VANTREL_POS);
    return -EFAULT;
  }
  if (result < 0) return result;
  XrValue items;
  int size = 0;
  if (vantrel_list_open(__func__, reply.get(), "events", items, &size)) return -EFAULT;
  // The reply may hold more items than were asked for: the caller's arrays
  // have room for count only.
  int j = 0, last = 0;
  // j moves on success only, so a bad item's slot is used again: good, bad, good fills slots 0 and
  // 1 and returns 2.
  for (int i = 0; i < size && j < count; ++i) {
    XrValue item;
    if (vantrel_list_item(__func__, items.get(), i, item) != 0) {
      last = -EFAULT;
      continue;
    }
    XrEnv ienv;
    // Each item has its own state, kept apart so that st receives just the one of the whole reply.
    vantrelbox_state item_state;
    int64_t idx = 0;
    last = vantrelbox_get_event_parse(ienv.get(), item.get(), &events[j], &idx, &item_state);
    if (last == 0) indexes[j++] = idx;
  }
  // With no event stored, the outcome of the last item tried is returned, or 0 if there was none
  // to try.
  if (j == 0) return last;
  // The events are already in the caller's hands, so an unreadable state is merely logged and the
  // count stands.
  if (st && vantrelbox_state_decompose(env.get(), reply.get(), st) != 0) diag_decompose(__func__, env, VANTREL_POS);
  return j;
}

int vantrelbox_snapshot_get_event(const char* url, int bus, int slot, int index, vantrelbox_event** ev,
                                  vantrelbox_state* st) {
  static const char* const method = "VantrelBox.SnapshotGetEvent";
  if (st) memset(st, 0, sizeof *st);
  if (!ev) return -EINVAL;
  *ev = nullptr;
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, method, "(iii)", bus, slot, index));
  if (env.failed()) {
    diag_call(__func__, url, method, env, VANTREL_POS);
    return -EFAULT;
  }
  // No index is asked for. A reply without an event text ends as -EFAULT here.
  return vantrelbox_get_event_parse(env.get(), reply.get(), ev, nullptr, st);
}
