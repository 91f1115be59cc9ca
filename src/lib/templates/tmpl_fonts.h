// The fonts templates may use: fontconfig's fonts below the --fonts
// directory, and every face Pango's FreeType font map knows.
#pragma once
#include <xmlrpc-c/base.h>

#include <mutex>
#include <string>
#include <vector>

struct vantrel_font {
  std::string family;
  std::string style;
};

// One lock over both listings: fontconfig's set-up and Pango's font map
// are not safe to build from several request threads at once.
std::mutex& tmpl_fonts_lock();

// Initialises fontconfig on first use; call with the fonts lock held.
bool tmpl_fonts_fc_init();

// Fonts whose file path begins with prefix (plain prefix comparison) and
// that have a family and a style: the count, or -71 when fontconfig cannot
// be initialised.
int tmpl_fonts_fontconfig(const std::string& prefix, std::vector<vantrel_font>* fonts);
// Every face that is not synthesized, families in byte order of their
// names, style "%d/%d/%d" of Pango's style, weight and stretch.
int tmpl_fonts_pango(std::vector<vantrel_font>* fonts);
// Orders Pango families by name, as strcmp does.
int fonts_family_compare(const void* a, const void* b);

// Wire forms: appends {family, style} structs; return as above.
int xmlrpc_template_fonts(xmlrpc_env* env, const std::string& prefix, xmlrpc_value* array);
int fonts_pango_list(xmlrpc_env* env, xmlrpc_value* array);

// Releases fontconfig's process-wide data; called once at exit, after the
// server has stopped.
void tmpl_fonts_release();
