// The box state record on the wire: every VantrelBox.* reply carries it.
#include <cerrno>
#include <cstring>

#include "utf8.h"
#include "vantrel_transport.h"
#include "vantrelbox.h"

namespace {

// Entries of er on the wire. Both functions below index the record's er up to this number, so that
// array must be at least as long.
constexpr int kEr = 5;

}  // namespace

// Returns a struct the caller owns, or null with the fault left in env. A null st sends a record
// of zeros.
xmlrpc_value* vantrelbox_state_build(xmlrpc_env* env, const vantrelbox_state* st) {
  vantrelbox_state zero{};
  if (!st) st = &zero;
  // The holder frees a half-built struct on the early returns; release() at the end gives it to
  // the caller.
  XrValue s(xmlrpc_struct_new(env));
  if (env->fault_occurred) return nullptr;
  // Peers read the keys in this order: keep it.
  xr_struct_set_int(env, s.get(), "f_running", st->f_running);
  xr_struct_set_i8(env, s.get(), "amend", st->amend);
  xr_struct_set_i8(env, s.get(), "count", st->count);
  xr_struct_set_string(env, s.get(), "time", st->time, "vantrelbox_state_build");
  XrValue er(xmlrpc_array_new(env));
  for (int i = 0; i < kEr && !env->fault_occurred; ++i) xr_array_append(env, er.get(), xmlrpc_i8_new(env, st->er[i]));
  if (!env->fault_occurred) xr_struct_set(env, s.get(), "er", er.release());
  xr_struct_set_string(env, s.get(), "curr_remain", st->curr_remain, "vantrelbox_state_build");
  xr_struct_set_string(env, s.get(), "ply_remain", st->ply_remain, "vantrelbox_state_build");
  xr_struct_set_int(env, s.get(), "lib_queued_count", st->lib_queued_count);
  xr_struct_set_int(env, s.get(), "lib_absent_count", st->lib_absent_count);
  xr_struct_set_int(env, s.get(), "lib_present_count", st->lib_present_count);
  xr_struct_set_int(env, s.get(), "ply_stat_flag_range", st->ply_stat_flag_range);
  xr_struct_set_int(env, s.get(), "ply_stat_flag_subclip", st->ply_stat_flag_subclip);
  if (env->fault_occurred) return nullptr;
  return s.release();
}

// Reads into d and copies it to *st as the last step, so the caller gets either a complete record
// or zeros. With a null st nothing is read and the result is 0.
int vantrelbox_state_decompose(xmlrpc_env* env, xmlrpc_value* reply, vantrelbox_state* st) {
  if (!st) return 0;
  memset(st, 0, sizeof *st);
  if (!reply) {
    // Sets a fault as well as the return code, because callers print the text from env.
    xmlrpc_env_set_fault(env, XMLRPC_TYPE_ERROR, "no reply");
    return -EFAULT;
  }
  vantrelbox_state d{};
  XrStr time, curr_remain, ply_remain;
  XrValue er;
  xmlrpc_int64 amend = 0, count = 0;
  // All twelve named members must be present in "state"; the two * let further ones pass, both
  // inside it and beside it.
  vantrel_decompose(env, reply, "{s:{s:i,s:I,s:I,s:s,s:A,s:s,s:s,s:i,s:i,s:i,s:i,s:i,*},*}", "state",
                         "f_running", &d.f_running, "amend", &amend, "count", &count, "time", time.out(), "er",
                         er.out(), "curr_remain", curr_remain.out(), "ply_remain", ply_remain.out(),
                         "lib_queued_count", &d.lib_queued_count, "lib_absent_count", &d.lib_absent_count,
                         "lib_present_count", &d.lib_present_count, "ply_stat_flag_range", &d.ply_stat_flag_range,
                         "ply_stat_flag_subclip", &d.ply_stat_flag_subclip);
  if (env->fault_occurred) return -EFAULT;
  int n = xmlrpc_array_size(env, er.get());
  // A shorter er leaves the rest at 0, and entries past the fifth are ignored: three entries fill
  // er[0] to er[2].
  for (int i = 0; i < n && i < kEr && !env->fault_occurred; ++i) {
    XrValue item;
    xmlrpc_array_read_item(env, er.get(), i, item.out());
    xmlrpc_int64 v = 0;
    if (!env->fault_occurred) xmlrpc_read_i8(env, item.get(), &v);
    d.er[i] = v;
  }
  if (env->fault_occurred) return -EFAULT;
  // "I" writes an xmlrpc_int64, so both numbers go through locals of exactly that type.
  d.amend = amend;
  d.count = count;
  utf8_strlcpy(d.time, time.c_str(), sizeof d.time);
  utf8_strlcpy(d.curr_remain, curr_remain.c_str(), sizeof d.curr_remain);
  utf8_strlcpy(d.ply_remain, ply_remain.c_str(), sizeof d.ply_remain);
  *st = d;
  return 0;
}
