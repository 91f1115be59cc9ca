#include <fontconfig/fontconfig.h>

#include "log.h"
#include "tmpl_fonts.h"
#include "xr.h"

namespace {

// fontconfig is initialised once, on first use, and released only at exit:
// releasing it after each listing would pull it from under Pango's map.
bool g_fc_ready = false;

xmlrpc_value* font_rows(xmlrpc_env* env, xmlrpc_value* array, const std::vector<vantrel_font>& fonts) {
  for (const vantrel_font& f : fonts) {
    XrValue row(xmlrpc_struct_new(env));
    xr_struct_set_string(env, row.get(), "family", f.family, "tmpl_fonts");
    xr_struct_set_string(env, row.get(), "style", f.style, "tmpl_fonts");
    if (env->fault_occurred) break;
    xmlrpc_array_append_item(env, array, row.get());
    if (env->fault_occurred) break;
  }
  return array;
}

}  // namespace

std::mutex& tmpl_fonts_lock() {
  static std::mutex lock;
  return lock;
}

// Called with the fonts lock held.
bool tmpl_fonts_fc_init() {
  if (g_fc_ready) return true;
  if (!FcInit()) return false;
  g_fc_ready = true;
  return true;
}

void tmpl_fonts_release() {
  std::lock_guard<std::mutex> g(tmpl_fonts_lock());
  if (!g_fc_ready) return;
  FcFini();
  g_fc_ready = false;
}

int xmlrpc_template_fonts(xmlrpc_env* env, const std::string& prefix, xmlrpc_value* array) {
  std::vector<vantrel_font> fonts;
  int r = tmpl_fonts_fontconfig(prefix, &fonts);
  font_rows(env, array, fonts);
  return r;
}

int fonts_pango_list(xmlrpc_env* env, xmlrpc_value* array) {
  std::vector<vantrel_font> fonts;
  int r = tmpl_fonts_pango(&fonts);
  font_rows(env, array, fonts);
  return r;
}
