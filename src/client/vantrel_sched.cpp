// Scheduler, transfer and transcoder calls.
#include "vantrel_sched.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Turns a null text into an empty one, because an "s" in a call format needs a real C string. Only
// bare pointer arguments such as target and dir need it; the records hold char arrays in place.
const char* S(const char* s) { return s ? s : ""; }

// One member of a record decoded by table: ints and 64-bit values must
// come, texts are copied only when their member came.
struct field {
  // Doubles as the reply's member name and, through the macros below, the name of the C member, so
  // renaming a struct member also changes what is looked up in the reply.
  const char* key;
  char type;  // 'i' int, 'I' 64-bit, 's' text of size bytes
  // Counted in bytes from the start of the record. A table must only be used with the struct it
  // was built from, since decode_fields works on an untyped pointer.
  size_t offset;
  // Read for texts only; the integer macros set it to 0.
  size_t size;
};

#define F_INT(T, m) {#m, 'i', offsetof(T, m), 0}
#define F_I8(T, m) {#m, 'I', offsetof(T, m), 0}
// sizeof gives the whole array including the terminator, so the member has to be a char array and
// not a pointer.
#define F_TEXT(T, m) {#m, 's', offsetof(T, m), sizeof(T::m)}

// Decodes st into rec; false with the fault in env.
template <size_t N>
bool decode_fields(XrEnv& env, xmlrpc_value* st, const field (&fields)[N], void* rec) {
  char* base = static_cast<char*>(rec);
  for (const field& f : fields) {
    if (f.type == 'i') {
      // The star lets the struct hold other members, so each pass picks out one. A missing member
      // or one of another type is a fault.
      vantrel_decompose(env.get(), st, "{s:i,*}", f.key, reinterpret_cast<int*>(base + f.offset));
    } else if (f.type == 'I') {
      // Read into the library's own 64-bit type and then assigned, because int64_t may be a
      // different type of the same width.
      xmlrpc_int64 v = 0;
      vantrel_decompose(env.get(), st, "{s:I,*}", f.key, &v);
      if (!env.failed()) *reinterpret_cast<int64_t*>(base + f.offset) = v;
    } else {
      xmlrpc_value* v = nullptr;
      // Unlike a decompose, this lookup reports a missing key as a null v without a fault, so rec
      // keeps whatever text it already had.
      xmlrpc_struct_find_value(env.get(), st, f.key, &v);
      if (!env.failed() && v) {
        // The lookup hands out a new reference, which has to be released once the text is read.
        XrValue owned(v);
        XrStr s;
        xmlrpc_read_string(env.get(), v, s.out());
        if (!env.failed()) vantrel_copy(base + f.offset, f.size, s.c_str());
      }
    }
    if (env.failed()) return false;
  }
  return true;
}

// path_local is not listed, so decoding leaves that member alone. The order here decides which of
// several missing members is reported.
const field kTransferRequest[] = {
    F_INT(vantrel_transfer_request, id),           F_TEXT(vantrel_transfer_request, target),
    F_INT(vantrel_transfer_request, f_import),     F_INT(vantrel_transfer_request, f_delete),
    F_TEXT(vantrel_transfer_request, object_local), F_TEXT(vantrel_transfer_request, object_remote),
    F_INT(vantrel_transfer_request, progress),     F_INT(vantrel_transfer_request, state),
    F_TEXT(vantrel_transfer_request, error),       F_I8(vantrel_transfer_request, updated),
    F_I8(vantrel_transfer_request, created),
};

// Texts only, so a struct without any of these members still decodes, into empty strings when the
// record started zeroed.
const field kTransferTarget[] = {
    F_TEXT(vantrel_transfer_target, id),   F_TEXT(vantrel_transfer_target, type),
    F_TEXT(vantrel_transfer_target, title), F_TEXT(vantrel_transfer_target, host),
    F_TEXT(vantrel_transfer_target, port), F_TEXT(vantrel_transfer_target, path),
    F_TEXT(vantrel_transfer_target, login), F_TEXT(vantrel_transfer_target, passw),
};

// The first fifteen members, then the later additions, as the service
// grew them.
const field kTranscodeRequest[] = {
    F_INT(vantrel_transcode_request, id),
    F_I8(vantrel_transcode_request, updated),
    F_I8(vantrel_transcode_request, created),
    F_INT(vantrel_transcode_request, f_delete),
    F_TEXT(vantrel_transcode_request, src_object),
    F_TEXT(vantrel_transcode_request, src_local),
    F_TEXT(vantrel_transcode_request, dst_object),
    F_TEXT(vantrel_transcode_request, dst_local),
    F_TEXT(vantrel_transcode_request, in),
    F_TEXT(vantrel_transcode_request, dur),
    F_TEXT(vantrel_transcode_request, factory),
    F_TEXT(vantrel_transcode_request, profile),
    F_INT(vantrel_transcode_request, progress),
    F_INT(vantrel_transcode_request, state),
    F_TEXT(vantrel_transcode_request, error),
    F_TEXT(vantrel_transcode_request, audio_map),
    F_INT(vantrel_transcode_request, audio_conf),
    F_TEXT(vantrel_transcode_request, timecode),
    F_TEXT(vantrel_transcode_request, osd),
    F_TEXT(vantrel_transcode_request, transfer_target),
    F_INT(vantrel_transcode_request, transfer_f_delete),
};

// Fills caller slots 0.. from the reply's list, at most limit of them.
// -14 on an item that cannot be read or decoded; filled slots stay.
template <class T, size_t N>
int fill_caller_array(const char* fn, const char* url, const char* method, int limit, T* slots,
                      const field (&fields)[N], const char* format, ...) {
  XrValue list;
  int size = 0;
  va_list ap;
  va_start(ap, format);
  // The arguments travel on as a va_list, and va_end comes before the check of r so that the
  // failing path closes it too.
  int r = vantrel_list_fetch_va(fn, list, &size, url, method, format, ap);
  va_end(ap);
  if (r < 0) return r;
  int n = 0;
  // Both bounds matter: the service may send more than was asked for. With limit 10, a list of 12
  // fills 10 slots and a list of 3 fills 3; a limit of 0 or less fills none.
  for (int i = 0; i < size && i < limit; ++i) {
    XrValue item;
    if (vantrel_list_item(fn, list.get(), i, item) < 0) return -14;
    // Zeroed anew for each item, so a text missing from one item reads as empty and not as what
    // the caller's slot held before.
    T rec{};
    XrEnv env;
    if (!decode_fields(env, item.get(), fields, &rec)) {
      vantrel_diag_decompose(fn, env);
      return -14;
    }
    // Reached only after a full decode, so no slot ever holds half an item.
    slots[i] = rec;
    ++n;
  }
  return n;
}

}  // namespace

// ---- scheduler -----------------------------------------------------------

int vantrel_sched_item_add(const char* url, const vantrel_sched_item* it) {
  // A null item is sent as an all-zero record with empty texts, not refused.
  vantrel_sched_item empty{};
  if (!it) it = &empty;
  // The letters must match the arguments one for one: six I, three i, four s, one i, two s. "I"
  // takes an xmlrpc_int64 from the variable arguments, hence the casts. The order is the call's
  // own and not that of the struct; id and calc are not sent.
  return vantrel_simple_call(__func__, url, "VantrelSched.SchedAddItem", "(IIIIIIiiissssiss)",
                             static_cast<xmlrpc_int64>(it->min), static_cast<xmlrpc_int64>(it->hour),
                             static_cast<xmlrpc_int64>(it->day), static_cast<xmlrpc_int64>(it->weekday),
                             static_cast<xmlrpc_int64>(it->month), static_cast<xmlrpc_int64>(it->year), it->enabled,
                             it->duration, it->tc, it->title, it->path, it->mode, it->enc, it->start_time,
                             it->transfer, it->prefix);
}
int vantrel_sched_item_del(const char* url, int id) {
  return vantrel_simple_call(__func__, url, "VantrelSched.SchedDeleteItem", "(i)", id);
}
int vantrel_sched_item_enable(const char* url, int id, int enabled) {
  return vantrel_simple_call(__func__, url, "VantrelSched.SchedEnableItem", "(ii)", id, enabled);
}
int vantrel_sched_expand_curr(const char* url, int seconds) {
  return vantrel_simple_call(__func__, url, "VantrelSched.SchedExpandCurr", "(i)", seconds);
}

// Returns -12 when memory runs out and -14 when the item does not decode. *out is written only on
// success, which the list call relies on when it counts the records to free.
int vantrel_sched_item_decompose(xmlrpc_value* item, vantrel_sched_item** out) {
  static const char* fn = "vantrel_sched_item_decompose";
  auto* it = static_cast<vantrel_sched_item*>(calloc(1, sizeof(vantrel_sched_item)));
  if (!it) return -12;
  XrEnv env;
  XrStr path, title, mode, enc;
  xmlrpc_int64 v[7] = {};
  // All fifteen members are required here; one missing or of the wrong type rejects the item.
  // Texts and 64-bit values go through locals and reach the record after the check.
  vantrel_decompose(env.get(), item, "{s:i,s:i,s:i,s:i,s:s,s:s,s:I,s:I,s:I,s:I,s:I,s:I,s:I,s:s,s:s,*}",
                         "duration", &it->duration, "tc", &it->tc, "id", &it->id, "enabled", &it->enabled, "path",
                         path.out(), "title", title.out(), "min", &v[0], "hour", &v[1], "day", &v[2], "weekday",
                         &v[3], "month", &v[4], "year", &v[5], "calc", &v[6], "mode", mode.out(), "enc", enc.out());
  if (env.failed()) {
    vantrel_diag_decompose(fn, env);
    free(it);
    return -14;
  }
  it->min = v[0];
  it->hour = v[1];
  it->day = v[2];
  it->weekday = v[3];
  it->month = v[4];
  it->year = v[5];
  it->calc = v[6];
  vantrel_copy(it->path, path.c_str());
  vantrel_copy(it->title, title.c_str());
  vantrel_copy(it->mode, mode.c_str());
  vantrel_copy(it->enc, enc.c_str());
  // Items saved before start_time, transfer and prefix existed still count.
  XrStr transfer, prefix;
  int start_time = 0;
  // The three later members are taken together: an item with start_time but no prefix keeps
  // start_time 0 and both texts empty, as the zeroed record had them.
  vantrel_decompose(env.get(), item, "{s:i,s:s,s:s,*}", "start_time", &start_time, "transfer",
                         transfer.out(), "prefix", prefix.out());
  // A fault here is only reported; the item is still handed out and the result is 0.
  if (env.failed()) {
    vantrel_diag_decompose(fn, env);
  } else {
    it->start_time = start_time;
    vantrel_copy(it->transfer, transfer.c_str());
    vantrel_copy(it->prefix, prefix.c_str());
  }
  *out = it;
  return 0;
}

int vantrel_sched_item_get(const char* url, int id, vantrel_sched_item** out) {
  static const char* fn = "vantrel_sched_item_get";
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, "VantrelSched.SchedGetItem", "(i)", id));
  if (env.failed()) {
    fprintf(stderr, "%s: xmlrpc_client_callX(%d) failed: %s (%d)", fn, id, env.text(), env.code());
    return -14;
  }
  XrValue st;
  // A nonzero result is passed to the caller unchanged, and st is used only when it is 0.
  if (int r = vantrel_reply_item(fn, env, reply.get(), st)) return r;
  vantrel_sched_item* it = nullptr;
  // Every decoding failure becomes -14 here, including the -12 for lack of memory.
  if (vantrel_sched_item_decompose(st.get(), &it) < 0) return -14;
  *out = it;
  return 0;
}

namespace {

// n is the number of records already stored, not the size of the array. The records keep their
// texts in place, so one free for each is enough.
template <class T>
void free_counted(T** arr, int n) {
  if (!arr) return;
  for (int i = 0; i < n; ++i) free(arr[i]);
  free(arr);
}

}  // namespace

int vantrel_sched_item_list(const char* url, vantrel_sched_item*** out) {
  static const char* fn = "vantrel_sched_item_list";
  *out = nullptr;
  XrValue list;
  int size = 0;
  int r = vantrel_list_fetch(fn, list, &size, url, "VantrelSched.SchedListItems", "()");
  if (r < 0) return r;
  // An empty list returns 0 with *out null. Leaving before calloc matters, since calloc of zero
  // elements may return null and would then read as lack of memory.
  if (size == 0) return 0;
  auto** arr = static_cast<vantrel_sched_item**>(calloc(size, sizeof(vantrel_sched_item*)));
  if (!arr) return -12;
  for (int i = 0; i < size; ++i) {
    XrValue item;
    // If either step fails, arr[i] has not been set, so only the i records before it are freed.
    if (vantrel_list_item(fn, list.get(), i, item) < 0 || vantrel_sched_item_decompose(item.get(), &arr[i]) < 0) {
      free_counted(arr, i);
      return -14;
    }
  }
  // Selection sort by calc, as the management clients have always shown
  // the items: of equal values the first met is chosen.
  for (int i = 0; i < size; ++i) {
    int best = i;
    // The strict comparison keeps the first of equal values: with calc 5, 3, 3 the first pass
    // picks index 1, giving 3, 5, 3, and the second picks index 2, giving 3, 3, 5.
    for (int j = i + 1; j < size; ++j)
      if (arr[j]->calc < arr[best]->calc) best = j;
    // A swap can carry an item past its equals: 5a, 5b, 3 ends as 3, 5b, 5a. Callers cannot count
    // on equal items keeping the service's order.
    if (best != i) std::swap(arr[i], arr[best]);
  }
  *out = arr;
  return size;
}

// Gives the logs in the order of the reply, without the sorting done for items. An empty list
// returns 0 and leaves *out null.
int vantrel_sched_log_list(const char* url, vantrel_sched_log*** out) {
  static const char* fn = "vantrel_sched_log_list";
  *out = nullptr;
  XrValue list;
  int size = 0;
  int r = vantrel_list_fetch(fn, list, &size, url, "VantrelSched.SchedListLogs", "()");
  if (r < 0) return r;
  if (size == 0) return 0;
  auto** arr = static_cast<vantrel_sched_log**>(calloc(size, sizeof(vantrel_sched_log*)));
  if (!arr) return -12;
  for (int i = 0; i < size; ++i) {
    XrValue item;
    if (vantrel_list_item(fn, list.get(), i, item) < 0) {
      free_counted(arr, i);
      return -14;
    }
    auto* lg = static_cast<vantrel_sched_log*>(calloc(1, sizeof(vantrel_sched_log)));
    if (!lg) {
      free_counted(arr, i);
      return -12;
    }
    // Stored before decoding, so that from here on the cleanup must count this record as well,
    // hence i + 1 below.
    arr[i] = lg;
    XrEnv env;
    XrStr origin, mode, enc, transfer, prefix;
    xmlrpc_int64 start = 0, calc = 0;
    // All eleven members are required, including start_time, transfer and prefix, which are
    // optional for schedule items. One bad log fails the whole list.
    vantrel_decompose(env.get(), item.get(), "{s:I,s:I,s:i,s:i,s:i,s:i,s:s,s:s,s:s,s:s,s:s,*}", "start", &start,
                           "calc", &calc, "status", &lg->status, "start_time", &lg->start_time, "duration",
                           &lg->duration, "tc", &lg->tc, "origin", origin.out(), "mode", mode.out(), "enc", enc.out(),
                           "transfer", transfer.out(), "prefix", prefix.out());
    if (env.failed()) {
      vantrel_diag_decompose("vantrel_sched_log_decompose", env);
      free_counted(arr, i + 1);
      return -14;
    }
    lg->start = start;
    lg->calc = calc;
    vantrel_copy(lg->origin, origin.c_str());
    vantrel_copy(lg->mode, mode.c_str());
    vantrel_copy(lg->enc, enc.c_str());
    vantrel_copy(lg->transfer, transfer.c_str());
    vantrel_copy(lg->prefix, prefix.c_str());
  }
  *out = arr;
  return size;
}

// Returns the service's result on success, so 0 means idle and is not an error code; -14 means the
// call or the decoding failed.
int vantrel_sched_get_state(const char* url, vantrel_sched_state* st) {
  static const char* fn = "vantrel_sched_get_state";
  static const char* method = "VantrelSched.SchedGetState";
  // Clears the shared area too, so whatever the chosen form of the reply does not write stays
  // zero.
  memset(st, 0, sizeof *st);
  XrEnv env;
  XrValue reply(vantrel_client_call(env.get(), url, method, "()"));
  if (env.failed()) {
    fprintf(stderr, "%s: xmlrpc_client_callX(%s, %s) failed: %s (%d)", fn, url, method, env.text(), env.code());
    return -14;
  }
  XrValue state;
  // "result" is needed first because it decides which members the nested struct is expected to
  // have.
  vantrel_decompose(env.get(), reply.get(), "{s:i,s:S,*}", "result", &st->result, "state", state.out());
  // s_a and t_a serve both forms: the start of the running recording, or the next one while idle.
  XrStr s_now, s_a;
  xmlrpc_int64 t_now = 0, t_a = 0;
  if (!env.failed()) {
    // Any nonzero result is read as the recording form, not just 1.
    if (st->result != 0) {
      XrStr s_end;
      xmlrpc_int64 t_end = 0;
      int status = 0, duration = 0;
      vantrel_decompose(env.get(), state.get(), "{s:i,s:i,s:s,s:I,s:s,s:I,s:s,s:I,*}", "status", &status,
                             "duration", &duration, "s_now", s_now.out(), "t_now", &t_now, "s_start", s_a.out(),
                             "t_start", &t_a, "s_end", s_end.out(), "t_end", &t_end);
      // The shared area is written only after the whole nested struct has decoded, so a fault
      // leaves its times and texts zero.
      if (!env.failed()) {
        st->status = status;
        st->duration = duration;
        st->t_start = t_a;
        st->t_end = t_end;
        vantrel_copy(st->s_start, s_a.c_str());
        vantrel_copy(st->s_end, s_end.c_str());
      }
    } else {
      vantrel_decompose(env.get(), state.get(), "{s:s,s:I,s:s,s:I,*}", "s_now", s_now.out(), "t_now", &t_now,
                             "s_next", s_a.out(), "t_next", &t_a);
      if (!env.failed()) {
        st->t_next = t_a;
        vantrel_copy(st->s_next, s_a.c_str());
      }
    }
  }
  // One check serves all the decoding steps, as each later step is skipped once env holds a fault.
  // st->result may already be set when this returns -14.
  if (env.failed()) {
    fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", fn, env.text(), env.code(), VANTREL_POS);
    return -14;
  }
  st->t_now = t_now;
  vantrel_copy(st->s_now, s_now.c_str());
  return st->result;
}

// ---- transfer service ----------------------------------------------------

int vantrel_filetransfer_request_add(const char* url, const vantrel_transfer_request* req) {
  // A null request is sent as a zeroed one. Only target, the two flags and the two object names go
  // out; the other members are filled from replies.
  vantrel_transfer_request empty{};
  if (!req) req = &empty;
  return vantrel_simple_call(__func__, url, "VantrelFileTransfer.RequestAdd", "(siiss)", req->target, req->f_import,
                             req->f_delete, req->object_local, req->object_remote);
}
int vantrel_filetransfer_request_del(const char* url, int id) {
  return vantrel_simple_call(__func__, url, "VantrelFileTransfer.RequestDel", "(i)", id);
}
int vantrel_filetransfer_request_cancel(const char* url, int id) {
  return vantrel_simple_call(__func__, url, "VantrelFileTransfer.RequestCancel", "(i)", id);
}
int vantrel_filetransfer_request_restart(const char* url, int id) {
  return vantrel_simple_call(__func__, url, "VantrelFileTransfer.RequestRestart", "(i)", id);
}
int vantrel_filetransfer_probe(const char* url, const char* target, const char* remote) {
  return vantrel_simple_call(__func__, url, "VantrelFileTransfer.ProbeRemote", "(ss)", S(target), S(remote));
}

// req is read as well as written: the record must be initialised by the caller, since path_local
// and any text missing from the reply keep their previous values.
int vantrel_filetransfer_request_get(const char* url, int id, vantrel_transfer_request* req) {
  static const char* fn = "vantrel_filetransfer_request_get";
  XrValue reply;
  int r = vantrel_list_call(fn, reply, url, "VantrelFileTransfer.RequestGet", "(i)", id);
  if (r < 0) return r;
  // Decoded into a copy, so a reply that does not decode leaves the
  // caller's record as it was.
  vantrel_transfer_request copy = *req;
  XrEnv env;
  XrValue st;
  vantrel_decompose(env.get(), reply.get(), "{s:S,*}", "item", st.out());
  // Either step leaves its fault in the same env, so one report covers both. The order matters, as
  // st is empty until the first step succeeds.
  if (env.failed() || !decode_fields(env, st.get(), kTransferRequest, &copy)) {
    vantrel_diag_decompose(fn, env);
    return -14;
  }
  *req = copy;
  return r;
}

// limit is used twice: it is sent to the service and it also bounds the slots written, so reqs
// stays within its size even if the reply is longer.
int vantrel_filetransfer_requests_list(const char* url, int type, int offset, int limit,
                                       vantrel_transfer_request* reqs) {
  return fill_caller_array(__func__, url, "VantrelFileTransfer.RequestsList", limit, reqs, kTransferRequest,
                           "(iii)", type, offset, limit);
}

int vantrel_filetransfer_targets_list(const char* url, int offset, int limit, vantrel_transfer_target* targets) {
  return fill_caller_array(__func__, url, "VantrelFileTransfer.TargetsList", limit, targets, kTransferTarget,
                           "(ii)", offset, limit);
}

namespace {

// Handles one element of the remote listing: adds its text to the vector behind out and returns
// the next index, or a negative code. It uses the caller's env, so a read fault remains visible
// there.
int vantrel_filetransfer_list_iter(xmlrpc_env* env, xmlrpc_value* item, void* out, int index, int) {
  XrStr s;
  xmlrpc_read_string(env, item, s.out());
  if (env->fault_occurred) {
    fprintf(stderr, "%s: xmlrpc_array_read_item failed: %s (%d)", __func__, env->fault_string, env->fault_code);
    return -14;
  }
  int r = vantrel_strv_append(static_cast<char***>(out), s.c_str(), strlen(s.c_str()));
  return r < 0 ? r : index + 1;
}

}  // namespace

int vantrel_filetransfer_list(const char* url, const char* target, const char* dir, char*** vec) {
  static const char* fn = "vantrel_filetransfer_list";
  XrValue reply;
  int result = 0;
  // Any negative code from the call is reported as -14, and the vector is not touched in that
  // case.
  if (vantrel_call_reply(fn, reply, &result, url, "VantrelFileTransfer.ListRemote", "(ss)", S(target), S(dir)) < 0)
    return -14;
  XrEnv env;
  return vantrel_extend_text_vector(fn, env.get(), reply.get(), "list", vantrel_filetransfer_list_iter, vec);
}

// ---- transcoding service -------------------------------------------------

int vantrel_filetranscoder_request_add(const char* url, const vantrel_transcode_request* req) {
  // As with the other add calls, null stands for a zeroed record.
  vantrel_transcode_request empty{};
  if (!req) req = &empty;
  // Thirteen letters for thirteen arguments, and the compiler does not match them up: a member
  // added to the call needs its letter at the same position. src_local, dst_local and the progress
  // members are not sent.
  return vantrel_simple_call(__func__, url, "VantrelFileTranscoder.RequestAdd", "(ssssssisisssi)", req->src_object,
                             req->in, req->dur, req->dst_object, req->factory, req->profile, req->f_delete,
                             req->audio_map, req->audio_conf, req->timecode, req->osd, req->transfer_target,
                             req->transfer_f_delete);
}
int vantrel_filetranscoder_request_del(const char* url, int id) {
  return vantrel_simple_call(__func__, url, "VantrelFileTranscoder.RequestDel", "(i)", id);
}
int vantrel_filetranscoder_request_cancel(const char* url, int id) {
  return vantrel_simple_call(__func__, url, "VantrelFileTranscoder.RequestCancel", "(i)", id);
}
int vantrel_filetranscoder_request_restart(const char* url, int id) {
  return vantrel_simple_call(__func__, url, "VantrelFileTranscoder.RequestRestart", "(i)", id);
}

// Returns the number of slots filled. On -14 the slots before the bad item have already been
// overwritten.
int vantrel_filetranscoder_requests_list(const char* url, int type, int offset, int limit,
                                         vantrel_transcode_request* reqs) {
  return fill_caller_array(__func__, url, "VantrelFileTranscoder.RequestsList", limit, reqs, kTranscodeRequest,
                           "(iii)", type, offset, limit);
}
