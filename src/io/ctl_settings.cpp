// Handlers of the settings, the mode table and the engine's identity. They
// work on the settings through the settings lock, without the engine mutex,
// so a long engine operation never delays them; replies are built from a
// copy taken under the lock.
#include <xmlrpc-c/base.h>

#include <cstring>

#include "ctl_internal.h"
#include "io_settings.h"
#include "log.h"
#include "osd_table.h"
#include "utils.h"
#include "xr.h"

namespace {

io_ctx* ctx_of(void* data) { return static_cast<io_ctx*>(data); }

// CR and LF shown as "\r" and "\n", so a refused text stays on one log line.
std::string line_safe(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A (row, preset) pair inside the table sets "mode" and "enc"; -2 otherwise.
int set_mode(io_ctx* ctx, int row, int preset, const char* fn) {
  // Both bounds are checked before the table is indexed: with three modes, rows 0 to 2 pass and 3
  // gives -2. The -1, -1 pair left by a failed name search also ends here.
  if (row < 0 || row >= static_cast<int>(ctx->modes.size())) return -2;
  const io_mode& m = ctx->modes[row];
  if (preset < 0 || preset >= static_cast<int>(m.presets.size())) return -2;
  // The settings keep names, not table positions, and both go in with one call so that a preset is
  // stored together with the mode whose row it comes from.
  io_setting_set(ctx, {{"mode", m.name}, {"enc", m.presets[preset].name}});
  log_msg(LOG_INFO, "%s: mode=[%s] enc=[%s]", fn, m.name.c_str(), m.presets[preset].name.c_str());
  return 0;
}

// Takes the choice either as two integers, a row and a preset position, or as two strings, the
// mode and preset names. Names are turned into positions first, so both forms end in set_mode and
// share its range check.
xmlrpc_value* ctl_method_SettingsSetMode(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  io_ctx* ctx = ctx_of(data);
  long long t0 = utils_now_ms();
  int row = -1, preset = -1;
  if (!xr_decompose(env, params, "(ii)", &row, &preset)) {
    // The failed integer attempt leaves a fault in env. It has to be cleared before the second
    // decoding, or a good pair of names would still be answered with the first fault.
    xmlrpc_env_clean(env);
    xmlrpc_env_init(env);
    XrStr mode, enc;
    if (!xr_decompose(env, params, "(ss)", mode.out(), enc.out())) {
      log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(mode, enc) failed", __func__);
      return nullptr;
    }
    row = preset = -1;
    // Both names must match exactly. A mode whose name matches but which lacks the preset leaves
    // row at -1, so the search goes on to later rows; if no row fits, the pair stays -1, -1.
    for (size_t i = 0; i < ctx->modes.size() && row < 0; ++i) {
      if (ctx->modes[i].name != mode.c_str()) continue;
      for (size_t j = 0; j < ctx->modes[i].presets.size(); ++j) {
        if (ctx->modes[i].presets[j].name == enc.c_str()) {
          row = static_cast<int>(i);
          preset = static_cast<int>(j);
          break;
        }
      }
    }
  }
  log_msg(LOG_INFO, "%s: [%d][%d]", __func__, row, preset);
  return ctl_finish(env, __func__, t0, set_mode(ctx, row, preset, __func__));
}

xmlrpc_value* mode_struct(xmlrpc_env* env, io_ctx* ctx, int row) {
  const io_mode& m = ctx->modes[row];
  xmlrpc_value* st = xmlrpc_struct_new(env);
  xr_struct_set_int(env, st, "idx", row);
  xr_struct_set_string(env, st, "desc", m.desc);
  xr_struct_set_string(env, st, "name", m.name);
  xmlrpc_value* list = xmlrpc_array_new(env);
  for (size_t j = 0; j < m.presets.size(); ++j) {
    const io_preset& p = m.presets[j];
    // Presets with flags 0 are always listed, others if they share a bit with enc_mask: with a
    // mask of 2, flags 3 pass and flags 4 do not.
    if (p.flags != 0 && !(p.flags & ctx->enc_mask)) continue;
    xmlrpc_value* ps = xmlrpc_struct_new(env);
    // This is the position in the full table, not in the filtered list: if preset 1 is left out,
    // the list carries idx 0 and 2, which SettingsSetMode can use directly.
    xr_struct_set_int(env, ps, "idx", static_cast<int>(j));
    xr_struct_set_string(env, ps, "desc", p.desc);
    xr_struct_set_string(env, ps, "name", p.name);
    xr_array_append(env, list, ps);
  }
  xr_struct_set(env, st, "list", list);
  xmlrpc_value* osds = xmlrpc_array_new(env);
  // Each search resumes one past the last hit, so an entry is not found twice, and a negative
  // answer ends the loop.
  for (int r = osd_find_mode(0, m.name.c_str()); r >= 0; r = osd_find_mode(r + 1, m.name.c_str())) {
    xmlrpc_value* one = xmlrpc_array_new(env);
    xr_array_append(env, one, xr_string_new(env, osd_name_at(r)));
    xr_array_append(env, osds, one);
  }
  xr_struct_set(env, st, "osds", osds);
  return st;
}

xmlrpc_value* ctl_method_SettingsGetModes(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  io_ctx* ctx = ctx_of(data);
  log_msg(LOG_INFO, "%s:", __func__);
  xmlrpc_value* reply = xr_result_struct(env, 0);
  if (!reply) return nullptr;
  xmlrpc_value* list = xmlrpc_array_new(env);
  for (int row = 0; row < static_cast<int>(ctx->modes.size()); ++row) xr_array_append(env, list, mode_struct(env, ctx, row));
  xr_struct_set(env, reply, "list", list);
  return reply;
}

xmlrpc_value* ctl_method_SettingsSetValue(xmlrpc_env* env, xmlrpc_value* params, void* data, void*) {
  long long t0 = utils_now_ms();
  XrStr name, value;
  if (!xr_decompose(env, params, "(ss)", name.out(), value.out())) {
    log_msg(LOG_ERROR, "%s: xmlrpc_decompose_value(name, value) failed", __func__);
    return nullptr;
  }
  // The cut comes before the check, so the text that is checked is the text that gets stored and
  // logged.
  std::string n = ctl_cut(name.c_str());
  std::string v = ctl_cut(value.c_str());
  if (!settings_pair_acceptable(n, v)) {
    // A line break would write further settings into the file, and "=" in
    // a key would read back as another key.
    log_msg(LOG_ERROR, "%s: [%s]=[%s] refused: line break in the key or value, or '=' in the key", __func__,
            line_safe(n).c_str(), line_safe(v).c_str());
    return ctl_finish(env, __func__, t0, -22);
  }
  io_setting_set(ctx_of(data), {{n.c_str(), v}});
  log_msg(LOG_INFO, "%s: [%s]=[%s]", __func__, n.c_str(), v.c_str());
  return ctl_finish(env, __func__, t0, 0);
}

xmlrpc_value* ctl_method_SettingsGet(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  const auto settings = io_settings_copy(ctx_of(data));
  // The result member carries the number of settings. Count and list come from the same copy, so
  // they agree even if a setting changes meanwhile.
  xmlrpc_value* reply = xr_result_struct(env, static_cast<int>(settings.size()));
  if (!reply) return nullptr;
  xmlrpc_value* list = xmlrpc_array_new(env);
  for (const auto& [name, value] : settings) {
    xmlrpc_value* st = xmlrpc_struct_new(env);
    xr_struct_set_string(env, st, "name", name);
    xr_struct_set_string(env, st, "value", value);
    xr_array_append(env, list, st);
  }
  xr_struct_set(env, reply, "list", list);
  return reply;
}

xmlrpc_value* ctl_method_SettingsSave(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  log_msg(LOG_INFO, "%s:", __func__);
  // Whatever settings_save returns becomes the result member.
  return xr_result_struct(env, settings_save(ctx_of(data)));
}

xmlrpc_value* ctl_method_Info(xmlrpc_env* env, xmlrpc_value*, void* data, void*) {
  io_ctx* ctx = ctx_of(data);
  xmlrpc_value* reply = xr_result_struct(env, 0);
  if (!reply) return nullptr;
  xr_struct_set_string(env, reply, "video_device", ctx->video_device);
  xr_struct_set_string(env, reply, "mode", io_setting(ctx, "mode"));
  xr_struct_set_string(env, reply, "enc", io_setting(ctx, "enc"));
  xr_struct_set_string(env, reply, "version", IO_VERSION);
  return reply;
}

}  // namespace

void ctl_settings_methods(std::vector<rpc_method>* out) {
  // The rows are copied into out, so the array may be local; the names are string literals, which
  // last as long as the process.
  const rpc_method rows[] = {
      {"VantrelIO.SettingsSetMode", ctl_method_SettingsSetMode},
      {"VantrelIO.SettingsGetModes", ctl_method_SettingsGetModes},
      {"VantrelIO.SettingsSetValue", ctl_method_SettingsSetValue},
      {"VantrelIO.SettingsGet", ctl_method_SettingsGet},
      {"VantrelIO.SettingsSave", ctl_method_SettingsSave},
      {"VantrelIO.Info", ctl_method_Info},
  };
  out->insert(out->end(), std::begin(rows), std::end(rows));
}
