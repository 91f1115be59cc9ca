/*
 * Serves the supervisor's XML-RPC control methods. ctl_init() registers them with the instance as
 * their data, ctl_run() serves calls until ctl_stop(), and ctl_release() frees the server. A
 * method that works on one app finds it by index or handle through app_ref() and keeps the
 * instance lock while it uses the result. Edits raise the amend counters, which clients read back
 * to notice a change. A method returns null when its parameters cannot be decoded; refusals found
 * later come back as a negative "ret".
 */
#include "watchdog_ctl.h"

#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "global_client.h"
#include "log.h"
#include "rpc_server.h"
#include "watchdog_power.h"
#include "watchdog_run.h"
#include "watchdog_types.h"
#include "xr.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Most output bytes in one GetStdXXXBuf answer; a client gets the rest by calling again with the
// returned off.
constexpr size_t kBufChunk = 1024;

// Null before ctl_init() and after ctl_release(), so the callers below test it first.
RpcServer* server(instance* in) { return static_cast<RpcServer*>(in->control); }

// Hex without a prefix, the form app_ref() parses back: handle 26 becomes "1a".
std::string handle_text(const watchdog_app* app) {
  char b[32];
  snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(app->handle));
  return b;
}

// The start of most answers; GetItem and GetStdXXXBuf add their own fields to the struct it
// returns.
xmlrpc_value* ret_struct(xmlrpc_env* env, int ret) {
  xmlrpc_value* r = xmlrpc_struct_new(env);
  xr_struct_set_int(env, r, "ret", ret);
  return r;
}

// The app named by (idx, ptr): its place in the list, or -1 after logging.
int app_ref(instance* in, const char* fn, int idx, const char* ptr) {
  // The caller must hold the lock for as long as it uses the returned index, because t_up, t_down,
  // t_del and t_clone shift places in the list.
  int count = static_cast<int>(in->apps.size());
  // An index of 0 or more decides alone and ptr is not looked at. Only a negative index leads to
  // the search by handle.
  if (idx >= 0) {
    if (idx < count) return idx;
    log_msg(LOG_ERROR, "%s: idx=%d out of apps range (%d)", fn, idx, count);
    return -1;
  }
  unsigned long long h = strtoull(ptr, nullptr, 16);
  for (int i = 0; i < count; ++i) {
    if (in->apps[static_cast<size_t>(i)]->handle == h) return i;
  }
  log_msg(LOG_ERROR, "%s: ptr=[%s], p=%p not found", fn, ptr, reinterpret_cast<void*>(static_cast<uintptr_t>(h)));
  return -1;
}

// A line break in a stored text would become extra options at the next
// start (the per-start file and the options file hold one per line).
bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

xmlrpc_value* string_array(xmlrpc_env* env, const std::vector<std::string>& v) {
  xmlrpc_value* a = xmlrpc_array_new(env);
  for (const auto& s : v) xr_array_append(env, a, xr_string_new(env, s, "ctl"));
  return a;
}

// The amend sent here is the list-wide counter, so a client can compare it with the last one it
// saw instead of comparing every entry.
void list_header(xmlrpc_env* env, instance* in, xmlrpc_value* r, xmlrpc_value* list) {
  xr_struct_set_i8(env, r, "amend", in->amend);
  xr_struct_set(env, r, "list", list);
  xr_struct_set_string(env, r, "version", WATCHDOG_VERSION);
  xr_struct_set_string(env, r, "instance_name", in->instance_name, "ctl_method_GetStatus");
}

// The lock is held for the whole build, so the entries, their order and the amend counter belong
// to the same moment.
xmlrpc_value* ctl_method_GetStatus(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  auto* in = static_cast<instance*>(data);
  Guard g(in->lock);
  int64_t now = watchdog_now_s();
  xmlrpc_value* list = xmlrpc_array_new(env);
  for (const watchdog_app* app : in->apps) {
    xmlrpc_value* e = xmlrpc_struct_new(env);
    xr_struct_set_i8(env, e, "amend", static_cast<int64_t>(app->amend));
    xr_struct_set_string(env, e, "ptr", handle_text(app));
    xr_struct_set_int(env, e, "pid", app->pid);
    // Both values are ages in seconds, not times of day: with start at 1000 and now at 1060,
    // "started" is 60. An app that is not running reports 0.
    xr_struct_set_i8(env, e, "started", app->pid && app->start ? now - app->start : 0);
    xr_struct_set_i8(env, e, "terminated", app->t_term ? now - app->t_term : 0);
    xr_struct_set_int(env, e, "f_autorun", app->f_autorun);
    xr_struct_set_int(env, e, "f_respawn", app->f_respawn);
    xr_struct_set_string(env, e, "err", app->err);
    xr_struct_set_string(env, e, "alias", app->alias, "ctl_method_GetStatus");
    xr_struct_set_string(env, e, "thumb", app->thumb, "ctl_method_GetStatus");
    xr_struct_set_string(env, e, "app_name", watchdog_type_option(app->type));
    xr_array_append(env, list, e);
  }
  xmlrpc_value* r = xmlrpc_struct_new(env);
  list_header(env, in, r, list);
  return r;
}

// Lists only running apps whose type and raw lines yield a port, so positions here do not match
// the indexes that SetField and GetItem take.
xmlrpc_value* ctl_method_GetElements(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  auto* in = static_cast<instance*>(data);
  Guard g(in->lock);
  xmlrpc_value* list = xmlrpc_array_new(env);
  for (const watchdog_app* app : in->apps) {
    if (!app->pid) continue;
    int port = watchdog_element_port(app->type, app->raw);
    if (port < 0) continue;
    xmlrpc_value* e = xmlrpc_struct_new(env);
    xr_struct_set_int(env, e, "id", app->type);
    xr_struct_set_int(env, e, "port", port);
    xr_struct_set_string(env, e, "alias", app->alias, "ctl_method_GetElements");
    xr_struct_set_string(env, e, "thumb", app->thumb, "ctl_method_GetElements");
    xr_struct_set_string(env, e, "app_name", watchdog_type_option(app->type));
    xr_array_append(env, list, e);
  }
  xmlrpc_value* r = xmlrpc_struct_new(env);
  list_header(env, in, r, list);
  return r;
}

// Needs the lock held and an idx that app_ref() has just returned. Field names are matched without
// regard to case. A request that finds nothing to do, such as t_run on a running app, still
// returns 0; only an unknown field (-2) or a full list (-12) is an error.
int set_field(instance* in, int idx, const std::string& field, const std::string& val) {
  constexpr const char* kFn = "ctl_method_SetField";
  watchdog_app* app = in->apps[static_cast<size_t>(idx)];
  const char* f = field.c_str();
  int count = static_cast<int>(in->apps.size());
  if (!strcasecmp(f, "f_autorun") || !strcasecmp(f, "f_respawn") || !strcasecmp(f, "f_alias")) {
    // atoi() gives 0 for text that does not start with a number, so "1" sets a flag while "true"
    // clears it.
    if (!strcasecmp(f, "f_autorun")) app->f_autorun = atoi(val.c_str());
    else if (!strcasecmp(f, "f_respawn")) app->f_respawn = atoi(val.c_str());
    else app->alias = watchdog_text(val.c_str());
    app->amend++;
    in->amend++;
  } else if (!strcasecmp(f, "t_run")) {
    if (app->pid) {
      log_msg(LOG_INFO, "%s: already running", kFn);
    } else {
      log_msg(LOG_INFO, "%s: marking to start", kFn);
      // Only a mark: no process is started in this call.
      app->t_run = 1;
    }
  } else if (!strcasecmp(f, "t_term")) {
    if (!app->pid) {
      log_msg(LOG_INFO, "%s: not running", kFn);
    } else if (app->t_term) {
      log_msg(LOG_INFO, "%s: already terminating", kFn);
    } else {
      // The time doubles as the sign that termination is under way, so a repeated t_term sends no
      // second SIGINT.
      app->t_term = watchdog_now_s();
      kill(app->pid, SIGINT);
      app->amend++;
    }
  } else if (!strcasecmp(f, "t_up")) {
    // Only the pointers change places, so the app keeps its handle while its index moves: t_up at
    // index 2 leaves it at 1. The first app has nowhere to go and stays.
    if (idx >= 1) std::swap(in->apps[static_cast<size_t>(idx)], in->apps[static_cast<size_t>(idx - 1)]);
    in->amend++;
  } else if (!strcasecmp(f, "t_down")) {
    if (idx < count - 1) std::swap(in->apps[static_cast<size_t>(idx)], in->apps[static_cast<size_t>(idx + 1)]);
    in->amend++;
  } else if (!strcasecmp(f, "t_del")) {
    // A running app is kept; it has to end before t_del removes it.
    if (app->pid < 1) {
      // The thread must be joined before the delete, since destroying a std::thread that is still
      // joinable terminates the whole program.
      watchdog_forker_join(app);
      in->apps.erase(in->apps.begin() + idx);
      // Cleared so that current never points at the deleted record.
      if (in->current == app) in->current = nullptr;
      delete app;
    }
    in->amend++;
  } else if (!strcasecmp(f, "t_clone")) {
    if (count >= WATCHDOG_APPS_MAX) {
      log_msg(LOG_ERROR, "%s: instance->apps.cnt=%d is maximal", kFn, count);
      return -12;
    }
    // The copy goes directly behind its source: cloning index 2 puts it at 3 and moves later apps
    // up by one.
    in->apps.insert(in->apps.begin() + idx + 1, watchdog_app_clone(*app));
    in->amend++;
  } else {
    log_msg(LOG_ERROR, "%s: field=[%s] not known", kFn, f);
    return -2;
  }
  return 0;
}

xmlrpc_value* ctl_method_SetField(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  constexpr const char* kFn = "ctl_method_SetField";
  auto* in = static_cast<instance*>(data);
  xmlrpc_int32 idx = 0;
  XrStr ptr, field, val;
  // The trailing * accepts and ignores extra items after the four that are read.
  if (!xr_decompose(env, params, "(isss*)", &idx, ptr.out(), field.out(), val.out())) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value('idx', 'ptr', 'field', 'val') failed", kFn);
    return nullptr;
  }
  log_level_msg(2, __FILE__, __LINE__, __func__, "%s: idx=%d, ptr=[%s], field=[%s], val=[%s]", kFn, idx,
                ptr.c_str(), field.c_str(), val.c_str());
  // Checked before the lock is taken and before any change, because val may be stored as the
  // alias, which the options file holds on one line.
  if (has_line_break(ptr.str()) || has_line_break(field.str()) || has_line_break(val.str())) return ret_struct(env, -22);
  {
    Guard g(in->lock);
    int at = app_ref(in, kFn, idx, ptr.c_str());
    // A found app takes the call whatever the field is. t_reboot and t_shutdown therefore work
    // only when idx and ptr name no app, for example idx -1 with an empty ptr; with a valid app
    // they give -2.
    if (at >= 0) return ret_struct(env, set_field(in, at, field.str(), val.str()));
  }
  // No app named: the machine-wide fields. Run without the lock, so the
  // supervisor keeps going while the command runs.
  if (!strcasecmp(field.c_str(), "t_reboot")) {
    log_msg(LOG_INFO, "%s: will reboot", kFn);
    return ret_struct(env, watchdog_power_reboot());
  }
  if (!strcasecmp(field.c_str(), "t_shutdown")) {
    log_msg(LOG_INFO, "%s: will shutdown", kFn);
    return ret_struct(env, watchdog_power_halt());
  }
  // Reached when no app was found and the field is not a machine-wide one.
  return ret_struct(env, -34);
}

// On success "ret" is the app's index, so a client that asked by handle learns the current place,
// and any negative value is an error.
xmlrpc_value* ctl_method_GetItem(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  constexpr const char* kFn = "ctl_method_GetItem";
  auto* in = static_cast<instance*>(data);
  xmlrpc_int32 idx = 0;
  XrStr ptr;
  if (!xr_decompose(env, params, "(is*)", &idx, ptr.out())) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value('idx', 'ptr') failed", kFn);
    return nullptr;
  }
  log_level_msg(2, __FILE__, __LINE__, __func__, "%s: idx=%d, ptr=[%s]", kFn, idx, ptr.c_str());
  Guard g(in->lock);
  int at = app_ref(in, kFn, idx, ptr.c_str());
  if (at < 0) return ret_struct(env, -34);
  const watchdog_app* app = in->apps[static_cast<size_t>(at)];
  xmlrpc_value* r = ret_struct(env, at);
  // Echoes the text the caller sent, which need not be the app's handle when the lookup went by
  // index.
  xr_struct_set_string(env, r, "ptr", ptr.str(), kFn);
  xr_struct_set_int(env, r, "id", app->type);
  xr_struct_set_string(env, r, "id_name", watchdog_type_option(app->type));
  xr_struct_set_string(env, r, "alias", app->alias, kFn);
  xr_struct_set_string(env, r, "thumb", app->thumb, kFn);
  xr_struct_set_string(env, r, "config", app->config, kFn);
  xr_struct_set_string(env, r, "bin_path", app->bin_path, kFn);
  xr_struct_set_string(env, r, "numa_bind", app->numa_bind, kFn);
  xr_struct_set(env, r, "raws", string_array(env, app->raw));
  xr_struct_set(env, r, "envs", string_array(env, app->env));
  return r;
}

// The texts of one array, at most max of them; the list ends at its first
// empty entry. false (and the fault in env) when the array cannot be read.
bool read_texts(xmlrpc_env* env, xmlrpc_value* arr, size_t max, std::vector<std::string>* out) {
  constexpr const char* kFn = "ctl_method_SetItem";
  int n = xmlrpc_array_size(env, arr);
  if (env->fault_occurred) {
    log_msg(LOG_ERROR, "%s: xmlrpc_array_size failed: %s (%d)", kFn, env->fault_string, env->fault_code);
    return false;
  }
  bool ended = false;
  // Stops quietly at max entries; what lies beyond is neither read nor reported.
  for (int i = 0; i < n && out->size() < max; ++i) {
    XrValue item;
    xmlrpc_array_read_item(env, arr, i, item.out());
    if (env->fault_occurred) {
      log_msg(LOG_ERROR, "%s: xmlrpc_array_read_item failed: %s (%d)", kFn, env->fault_string, env->fault_code);
      return false;
    }
    XrStr s;
    if (!xr_decompose(env, item.get(), "s", s.out())) {
      log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value failed: %s (%d)", kFn, env->fault_string, env->fault_code);
      return false;
    }
    // Entries after the first empty one are still decoded, so a non-string there fails the call,
    // but they are not kept: "a", "", "b" gives just "a".
    if (s.str().empty()) ended = true;
    if (!ended) out->push_back(watchdog_text(s.c_str()));
  }
  return true;
}

// Replaces all the texts and both lists of an app in one call, or adds a new app. Nothing is
// merged, so a client has to send back the values it wants kept; an empty alias clears the old
// one. Process state and the autorun and respawn flags are left alone.
xmlrpc_value* ctl_method_SetItem(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  constexpr const char* kFn = "ctl_method_SetItem";
  auto* in = static_cast<instance*>(data);
  xmlrpc_int32 idx = 0;
  XrStr ptr, type, alias, thumb, config, bin_path, numa_bind;
  XrValue raws, envs;
  if (!xr_decompose(env, params, "(isssssssAA*)", &idx, ptr.out(), type.out(), alias.out(), thumb.out(),
                    config.out(), bin_path.out(), numa_bind.out(), raws.out(), envs.out())) {
    log_msg(LOG_ERROR, "%s:%d: xmlrpc_decompose_value(): %s (%d)", kFn, 23, env->fault_string, env->fault_code);
    return nullptr;
  }
  log_level_msg(2, __FILE__, __LINE__, __func__,
                "%s: idx=%d, ptr=[%s], alias=[%s], config=[%s], bin_path=[%s], thumb=[%s], numa_bind=[%s]", kFn, idx,
                ptr.c_str(), alias.c_str(), config.c_str(), bin_path.c_str(), thumb.c_str(), numa_bind.c_str());
  // Both lists are read into locals before the lock is taken, so an unreadable array changes
  // nothing and the supervisor is not held up by the decoding.
  std::vector<std::string> raw_lines, env_lines;
  if (!read_texts(env, raws.get(), WATCHDOG_RAW_MAX, &raw_lines) ||
      !read_texts(env, envs.get(), WATCHDOG_ENV_MAX, &env_lines))
    return nullptr;
  // Every text is checked before anything changes.
  bool bad = false;
  for (const XrStr* s : {&ptr, &type, &alias, &thumb, &config, &bin_path, &numa_bind}) bad |= has_line_break(s->str());
  for (const auto& s : raw_lines) bad |= has_line_break(s);
  for (const auto& s : env_lines) bad |= has_line_break(s);
  if (bad) return ret_struct(env, -22);

  Guard g(in->lock);
  watchdog_app* app = nullptr;
  // A negative idx with a ptr that parses as 0, such as "" or "0", asks for a new app. A nonzero
  // handle must match an existing one, so a stale handle gives -34 instead of a new entry.
  if (idx < 0 && strtoull(ptr.c_str(), nullptr, 16) == 0) {
    app = instance_app_append(in, 0, "");
    if (!app) {
      log_msg(LOG_ERROR, "%s: instance->apps.cnt=%d is maximal", kFn, static_cast<int>(in->apps.size()));
      return ret_struct(env, -12);
    }
  } else {
    int at = app_ref(in, kFn, idx, ptr.c_str());
    if (at < 0) return ret_struct(env, -34);
    app = in->apps[static_cast<size_t>(at)];
  }
  // Valid types start at 1, as type 0 marks an entry that has none yet.
  int t = instance_apps_lookup(type.c_str());
  if (t < 1) {
    log_msg(LOG_ERROR, "%s: instance_apps_lookup(%s) failed", kFn, type.c_str());
    return ret_struct(env, -2);
  }
  app->type = t;
  app->config = watchdog_text(config.c_str());
  app->alias = watchdog_text(alias.c_str());
  app->thumb = watchdog_text(thumb.c_str());
  app->bin_path = watchdog_text(bin_path.c_str());
  app->numa_bind = watchdog_text(numa_bind.c_str());
  app->raw = std::move(raw_lines);
  app->env = std::move(env_lines);
  // The first counter tells which app changed, the second that something in the list did.
  app->amend++;
  in->amend++;
  return ret_struct(env, 0);
}

// Takes no lock because it reads only the type table, not the instance. Row 0 is left out, as it
// is no type that can be chosen.
xmlrpc_value* ctl_method_GetApps(xmlrpc_env* env, xmlrpc_value*, void*, void*) {
  std::vector<std::string> names;
  for (int row = 1; row < WATCHDOG_TYPES; ++row) names.emplace_back(watchdog_types[row].option);
  xmlrpc_value* r = xmlrpc_struct_new(env);
  xr_struct_set(env, r, "apps", string_array(env, names));
  return r;
}

// Lets a client follow a child's output by polling: it sends the offset it has reached and gets
// the next bytes with the new offset. With head 0 and tail 3000, calls starting at 0 return off
// 1024, 2048 and then 3000, after which buf stays empty until more output comes.
xmlrpc_value* ctl_method_GetStdXXXBuf(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  constexpr const char* kFn = "ctl_method_GetStdXXXBuf";
  auto* in = static_cast<instance*>(data);
  xmlrpc_int32 idx = 0, file_no = 0;
  xmlrpc_int64 off = 0;
  XrStr ptr;
  if (!xr_decompose(env, params, "(isIi*)", &idx, ptr.out(), &off, &file_no)) {
    // The other shape carries the offset as decimal text.
    xmlrpc_env_clean(env);
    // The failed first decode left its fault in env, which has to be reset before env can serve
    // the second try.
    xmlrpc_env_init(env);
    XrStr off_text;
    if (!xr_decompose(env, params, "(issi*)", &idx, ptr.out(), off_text.out(), &file_no)) {
      log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value('idx', 'ptr', 'off', 'file_no') failed", kFn);
      return nullptr;
    }
    off = strtoll(off_text.c_str(), nullptr, 10);
  }
  Guard g(in->lock);
  int at = app_ref(in, kFn, idx, ptr.c_str());
  if (at < 0) return ret_struct(env, -34);
  // Must come before the indexing below, since windows has just three entries.
  if (file_no < 0 || file_no > 2) return ret_struct(env, -22);
  // A reference into the app record, so it is good only while the lock is held.
  const output_window& w = in->apps[static_cast<size_t>(at)]->windows[file_no];
  int64_t pos = off;
  // read() clamps pos into the held range and moves it past what it returns. A client that fell
  // behind head therefore continues at the oldest byte still held, and can tell the gap from head.
  std::string bytes = w.read(&pos, kBufChunk);
  xmlrpc_value* r = ret_struct(env, at);
  xr_struct_set_string(env, r, "ptr", ptr.str(), kFn);
  xr_struct_set_i8(env, r, "off", pos);
  xr_struct_set_i8(env, r, "head", w.head());
  xr_struct_set_i8(env, r, "tail", w.tail());
  xr_struct_set_int(env, r, "file_no", file_no);
  // Base64, because a child may print bytes that an XML string cannot carry.
  xr_struct_set(env, r, "buf",
                xmlrpc_base64_new(env, bytes.size(), reinterpret_cast<const unsigned char*>(bytes.data())));
  return r;
}

// Here "ret" is 1 for accepted and 0 for refused. Either the secret or a session token handed out
// earlier is enough, so a client can go on with the token alone. The token is made anew at each
// start, so an old one stops matching after a restart.
xmlrpc_value* ctl_method_GetAuth(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  constexpr const char* kFn = "ctl_method_GetAuth";
  auto* in = static_cast<instance*>(data);
  XrStr secret, session;
  if (!xr_decompose(env, params, "(ss*)", secret.out(), session.out())) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value('secret', 'session') failed", kFn);
    return nullptr;
  }
  bool ok = in->web_auth_secret.empty() || session.str() == in->session_token || secret.str() == in->web_auth_secret;
  xmlrpc_value* r = ret_struct(env, ok ? 1 : 0);
  xr_struct_set_string(env, r, "session", ok ? in->session_token : "");
  return r;
}

}  // namespace

int ctl_init(instance* in) {
  if (!in) return -22;
  auto* srv = new RpcServer();
  // Stored before init() can fail, so that ctl_release() frees the server on the error paths as
  // well.
  in->control = srv;
  rpc_server_config cfg;
  cfg.port = in->port;
  // This is the pointer each method receives as data and casts back to instance.
  cfg.server_data = in;
  cfg.methods = {
      {"VantrelWatchdog.GetStatus", ctl_method_GetStatus},
      {"VantrelWatchdog.GetElements", ctl_method_GetElements},
      {"VantrelWatchdog.SetField", ctl_method_SetField},
      {"VantrelWatchdog.GetItem", ctl_method_GetItem},
      {"VantrelWatchdog.SetItem", ctl_method_SetItem},
      {"VantrelWatchdog.GetApps", ctl_method_GetApps},
      {"VantrelWatchdog.GetStdXXXBuf", ctl_method_GetStdXXXBuf},
      {"VantrelWatchdog.GetAuth", ctl_method_GetAuth},
  };
  if (srv->init(cfg) != 0) return -14;
  if (global_client_start(WATCHDOG_PROGRAM, WATCHDOG_VERSION) != 0) {
    log_msg(LOG_ERROR, "ctl_init: xmlrpc_client_init2 failed");
    return -14;
  }
  return 0;
}

// Does not return until the server ends, so the caller's thread is taken up by serving.
int ctl_run(instance* in) { return in && server(in) ? server(in)->run() : -22; }

// Returns -22 while no server exists, so a stop signal that arrives before ctl_init() does no harm
// here.
int ctl_stop(instance* in) { return in && server(in) ? server(in)->stop() : -22; }

// Call it only after ctl_run() has returned, as it deletes the server that run() works on.
int ctl_release(instance* in) {
  if (!in || !server(in)) return -22;
  delete server(in);  // releases the server and the registry
  // With the pointer cleared, later calls to ctl_stop() or ctl_release() return -22 instead of
  // using the deleted server.
  in->control = nullptr;
  global_client_stop();
  return 0;
}
