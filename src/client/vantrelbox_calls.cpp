// The VantrelBox.* call family: build the parameters, call through the
// pooled transport, read "result" and the state with parser_std_response.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vantrel_transport.h"
#include "vantrelbox.h"

namespace {

// The text is read out of env, so each diagnostic below is printed before env.reset() clears the
// fault.
const char* fault_text(const XrEnv& env) { return env.text(); }

// One member of the family with an xmlrpc-c build format.
int call_std(const char* fn, const char* url, const char* method, vantrelbox_state* st, const char* format, ...) {
  // Zeroing comes before the call, so a failed call or a negative result leaves the caller with an
  // all-zero state instead of values from an earlier one.
  if (st) memset(st, 0, sizeof *st);
  XrEnv env;
  va_list ap;
  // The compiler does not check these arguments against format: "i" takes an int, "I" an
  // xmlrpc_int64 and "s" a non-null text. A wrong type here would send garbage or crash.
  va_start(ap, format);
  XrValue reply(vantrel_client_call_va(env.get(), url, method, format, ap));
  va_end(ap);
  return parser_std_response(env, url, method, fn, std::move(reply), st);
}

// The same with a parameter array built by the caller.
int call_std_params(const char* fn, const char* url, const char* method, vantrelbox_state* st, XrEnv& env,
                    XrValue params) {
  // A fault left by the caller's parameter building ends here, before anything is sent and before
  // params, which may then be empty, is used. Callers can therefore skip their remaining build
  // steps and still come through this one exit.
  if (env.failed()) {
    fprintf(stderr, "%s/%s: xmlrpc_client_callX(%s, %s) failed: %s (%d)\n", fn, "parser_std_response", url, method,
            fault_text(env), env.code());
    return -EFAULT;
  }
  // The call only borrows the array; params keeps its reference and drops it when this function
  // returns.
  XrValue reply(vantrel_client_call_params(env.get(), url, method, params.get()));
  return parser_std_response(env, url, method, fn, std::move(reply), st);
}

}  // namespace

int parser_std_response(XrEnv& env, const char* url, const char* method, const char* fn, XrValue reply,
                        vantrelbox_state* st) {
  // Second half of the diagnostic prefix, after the public function's name, as in
  // "vantrelbox_take/parser_std_response: ...".
  static const char* const self = "parser_std_response";
  int result = 0;
  // A missing reply counts as a failed call even when env holds no fault, because the decoding
  // below needs a value to read.
  if (env.failed() || !reply) {
    fprintf(stderr, "%s/%s: xmlrpc_client_callX(%s, %s) failed: %s (%d)\n", fn, self, url, method, fault_text(env),
            env.code());
    env.reset();
    return -EFAULT;
  }
  // The trailing "*" lets the struct carry other members, such as "state", without failing the
  // decode.
  vantrel_decompose(env.get(), reply.get(), "{s:i,*}", "result", &result);
  if (env.failed()) {
    fprintf(stderr, "%s/%s: decompose value failed: %s (%d) [%s:%d]\n", fn, self, fault_text(env), env.code(),
            VANTREL_POS);
    env.reset();
    return -EFAULT;
  }
  // A negative result is taken as a negated errno value: -22 is printed with the text of EINVAL
  // and returned unchanged. The state is not touched on this path.
  if (result < 0) {
    fprintf(stderr, "%s/%s: %s return %d (%s)\n", fn, self, method, result, strerror(-result));
    return result;
  }
  // Failure here does not change the return value: a result of 3 with an unreadable state still
  // returns 3. Returning an error instead could make a caller repeat an insert or a delete that
  // has already happened.
  if (st && vantrelbox_state_decompose(env.get(), reply.get(), st) != 0) {
    // The server did what was asked; only its state could not be read.
    fprintf(stderr, "%s/%s: decompose value failed: %s (%d) [%s:%d]\n", fn, self, fault_text(env), env.code(),
            VANTREL_POS);
    env.reset();
  }
  return result;
}

int vantrelbox_update_insert_event(const char* fn, const char* url, const char* method, int bus,
                                   const vantrelbox_event* ev, int64_t value, vantrelbox_state* st) {
  // Done before the check of ev, so even a refused call leaves st cleared.
  if (st) memset(st, 0, sizeof *st);
  if (!ev) return -EINVAL;
  // The whole line goes out: a cut line would be a lost event on air.
  XrEnv env;
  // Parameters are positional: bus, event line, then value. Each step runs only while env is
  // clean, so the first fault stops the building and is reported by call_std_params.
  XrValue params(xmlrpc_array_new(env.get()));
  if (!env.failed()) xr_array_append(env.get(), params.get(), xmlrpc_int_new(env.get(), bus));
  if (!env.failed()) xr_array_append(env.get(), params.get(), xr_string_new(env.get(), vantrelbox_event_line(ev), fn));
  // Sent as an i8 to keep all 64 bits. Whether the number is an index or a sys_id depends only on
  // the method name the wrapper passes.
  if (!env.failed()) xr_array_append(env.get(), params.get(), xmlrpc_i8_new(env.get(), value));
  return call_std_params(fn, url, method, st, env, std::move(params));
}

int vantrelbox_callX_iA(const char* fn, const char* url, const char* method, int bus, int count,
                        const int64_t* values, vantrelbox_state* st) {
  if (st) memset(st, 0, sizeof *st);
  // A null values pointer is accepted only with a count of 0, which sends an empty list.
  if (count < 0 || (count > 0 && !values)) return -EINVAL;
  XrEnv env;
  XrValue list(xmlrpc_array_new(env.get()));
  for (int i = 0; i < count && !env.failed(); ++i) {
    // Each number is wrapped in an array of its own: bus 2 with values 7 and 9 goes out as (2,
    // [[7], [9]]).
    xmlrpc_value* one = xmlrpc_build_value(env.get(), "(I)", static_cast<xmlrpc_int64>(values[i]));
    if (!env.failed()) xr_array_append(env.get(), list.get(), one);
  }
  XrValue params;
  // "A" makes params hold its own reference to the list, so list can release its one at the end of
  // the function. After an earlier fault params stays empty.
  if (!env.failed()) *params.out() = xmlrpc_build_value(env.get(), "(iA)", bus, list.get());
  return call_std_params(fn, url, method, st, env, std::move(params));
}

int vantrelbox_xxx_playlist(const char* fn, const char* url, const char* method, int bus, const char* name,
                            vantrelbox_state* st) {
  // A null name becomes an empty text, since "s" cannot take a null pointer.
  return call_std(fn, url, method, st, "(is)", bus, name ? name : "");
}

int vantrelbox_run(const char* url, int bus, int running, vantrelbox_state* st) {
  // __func__ has to be taken in the wrapper; inside the shared helper it would name the helper in
  // the diagnostics.
  return call_std(__func__, url, "VantrelBox.Run", st, "(ii)", bus, running);
}

int vantrelbox_insert_event(const char* url, int bus, const vantrelbox_event* ev, int64_t index, vantrelbox_state* st) {
  return vantrelbox_update_insert_event(__func__, url, "VantrelBox.InsertEvent", bus, ev, index, st);
}

int vantrelbox_insert_event2(const char* url, int bus, const vantrelbox_event* ev, int64_t sys_id,
                             vantrelbox_state* st) {
  // Differs from vantrelbox_insert_event only in the method and in the meaning of the number, so
  // swapping the two would address a different event without any compile error.
  return vantrelbox_update_insert_event(__func__, url, "VantrelBox.InsertEvent2", bus, ev, sys_id, st);
}

int vantrelbox_update_event(const char* url, int bus, const vantrelbox_event* ev, int64_t index, vantrelbox_state* st) {
  return vantrelbox_update_insert_event(__func__, url, "VantrelBox.UpdateEvent", bus, ev, index, st);
}

int vantrelbox_update_event2(const char* url, int bus, const vantrelbox_event* ev, int64_t sys_id,
                             vantrelbox_state* st) {
  return vantrelbox_update_insert_event(__func__, url, "VantrelBox.UpdateEvent2", bus, ev, sys_id, st);
}

int vantrelbox_delete_events(const char* url, int bus, int count, const int64_t* indexes, vantrelbox_state* st) {
  // These numbers are positions in the list, while the next two functions pass sys_ids through the
  // same helper.
  return vantrelbox_callX_iA(__func__, url, "VantrelBox.DeleteEvents", bus, count, indexes, st);
}

int vantrelbox_delete_events2(const char* url, int bus, int count, const int64_t* sys_ids, vantrelbox_state* st) {
  return vantrelbox_callX_iA(__func__, url, "VantrelBox.DeleteEvents2", bus, count, sys_ids, st);
}

int vantrelbox_reset_events_tc(const char* url, int bus, int count, const int64_t* sys_ids, vantrelbox_state* st) {
  return vantrelbox_callX_iA(__func__, url, "VantrelBox.ResetEventsTC", bus, count, sys_ids, st);
}

int vantrelbox_append_playlist(const char* url, int bus, const char* name, vantrelbox_state* st) {
  return vantrelbox_xxx_playlist(__func__, url, "VantrelBox.AppendPlaylist", bus, name, st);
}

int vantrelbox_load_playlist(const char* url, int bus, const char* name, vantrelbox_state* st) {
  return vantrelbox_xxx_playlist(__func__, url, "VantrelBox.LoadPlaylist", bus, name, st);
}

int vantrelbox_save_playlist(const char* url, int bus, const char* name, vantrelbox_state* st) {
  return vantrelbox_xxx_playlist(__func__, url, "VantrelBox.SavePlaylist", bus, name, st);
}

int vantrelbox_close_playlist(const char* url, int bus, vantrelbox_state* st) {
  return call_std(__func__, url, "VantrelBox.ClosePlaylist", st, "(i)", bus);
}

int vantrelbox_take(const char* url, int bus, vantrelbox_state* st) {
  return call_std(__func__, url, "VantrelBox.Take", st, "(i)", bus);
}

int vantrelbox_take_n(const char* url, int bus, int index, vantrelbox_state* st) {
  return call_std(__func__, url, "VantrelBox.TakeN", st, "(ii)", bus, index);
}

int vantrelbox_fallback(const char* url, int bus, vantrelbox_state* st) {
  return call_std(__func__, url, "VantrelBox.Fallback", st, "(i)", bus);
}

int vantrelbox_preview(const char* url, int bus, int64_t index, const char* engine_url, vantrelbox_state* st) {
  // The sign selects the meaning: 12 is index 12, -5012 is sys_id 5012. A sys_id of 0 could not be
  // told from index 0. The cast gives "I" the exact type it reads from the variable arguments.
  return call_std(__func__, url, "VantrelBox.Preview", st, "(iIs)", bus, static_cast<xmlrpc_int64>(index),
                  engine_url ? engine_url : "");
}

int vantrelbox_trimpad_event(const char* url, int bus, int frames, vantrelbox_state* st) {
  return call_std(__func__, url, "VantrelBox.TrimPadEvent", st, "(ii)", bus, frames);
}

int vantrelbox_search_event(const char* url, int bus, const char* pattern, int start_index, int flags,
                            vantrelbox_state* st) {
  // The order on the wire is bus, pattern, start index, flags. The last two are both ints, so
  // exchanging them would go unnoticed here.
  return call_std(__func__, url, "VantrelBox.SearchEvent", st, "(isii)", bus, pattern ? pattern : "", start_index,
                  flags);
}

int vantrelbox_snapshot_new(const char* url, int bus, vantrelbox_state* st) {
  return call_std(__func__, url, "VantrelBox.SnapshotNew", st, "(i)", bus);
}

int vantrelbox_snapshot_curr(const char* url, int bus, vantrelbox_state* st) {
  return call_std(__func__, url, "VantrelBox.SnapshotCurr", st, "(i)", bus);
}

int vantrelbox_snapshot_load(const char* url, int bus, const char* name, vantrelbox_state* st) {
  // Shares the playlist helper because its parameters have the same (bus, name) shape.
  return vantrelbox_xxx_playlist(__func__, url, "VantrelBox.SnapshotLoad", bus, name, st);
}

int vantrelbox_snapshot_save(const char* url, int bus, int slot, const char* name, vantrelbox_state* st) {
  // The slot goes before the name, so the two-parameter playlist helper does not fit.
  return call_std(__func__, url, "VantrelBox.SnapshotSave", st, "(iis)", bus, slot, name ? name : "");
}

int vantrelbox_snapshot_destroy(const char* url, int bus, int slot, vantrelbox_state* st) {
  return call_std(__func__, url, "VantrelBox.SnapshotDestroy", st, "(ii)", bus, slot);
}

int vantrelbox_snapshot_add_event(const char* url, int bus, int slot, const vantrelbox_event* ev,
                                  vantrelbox_state* st) {
  // Built by hand like vantrelbox_update_insert_event, but with the slot as second parameter and
  // no trailing i8: (bus, slot, line). A null ev returns before any request or diagnostic.
  if (st) memset(st, 0, sizeof *st);
  if (!ev) return -EINVAL;
  XrEnv env;
  XrValue params(xmlrpc_array_new(env.get()));
  if (!env.failed()) xr_array_append(env.get(), params.get(), xmlrpc_int_new(env.get(), bus));
  if (!env.failed()) xr_array_append(env.get(), params.get(), xmlrpc_int_new(env.get(), slot));
  if (!env.failed())
    xr_array_append(env.get(), params.get(), xr_string_new(env.get(), vantrelbox_event_line(ev), __func__));
  return call_std_params(__func__, url, "VantrelBox.SnapshotAddEvent", st, env, std::move(params));
}
