/*
 * Lists the installed fonts whose file lies under a path prefix. It holds the fonts lock from
 * set-up to return, asks fontconfig for every font with just three properties, then filters and
 * copies the matches.
 */
#include <fontconfig/fontconfig.h>

#include <cstring>
#include <memory>

#include "log.h"
#include "tmpl_fonts.h"

namespace {

constexpr const char* kWho = "xmlrpc_template_fonts";

// One deleter for the three fontconfig types, so each early return frees whatever was built so
// far.
struct FcDeleter {
  void operator()(FcObjectSet* p) const { FcObjectSetDestroy(p); }
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
  void operator()(FcFontSet* p) const { FcFontSetDestroy(p); }
};

}  // namespace

int tmpl_fonts_fontconfig(const std::string& prefix, std::vector<vantrel_font>* fonts) {
  std::lock_guard<std::mutex> g(tmpl_fonts_lock());
  if (!tmpl_fonts_fc_init()) {
    log_msg(LOG_ERROR, "%s: FcInit failed", kWho);
    return -71;
  }
  // Only the properties named here are present in the listed patterns, so a property read in the
  // loop below must also be named here.
  std::unique_ptr<FcObjectSet, FcDeleter> os(FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_FILE, nullptr));
  if (!os) {
    log_msg(LOG_ERROR, "%s: FcObjectSetBuild failed", kWho);
    // From here on a failure is logged and answers 0, which callers cannot tell from no match.
    return 0;
  }
  std::unique_ptr<FcPattern, FcDeleter> pat(FcPatternCreate());
  if (!pat) {
    log_msg(LOG_ERROR, "%s: FcPatternCreate failed", kWho);
    return 0;
  }
  std::unique_ptr<FcFontSet, FcDeleter> list(FcFontList(nullptr, pat.get(), os.get()));
  if (!list) {
    log_msg(LOG_ERROR, "%s: FcFontList failed", kWho);
    return 0;
  }
  log_msg(LOG_INFO, "%s: found %d fonts", kWho, list->nfont);
  int count = 0;
  for (int i = 0; i < list->nfont; i++) {
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    FcChar8* style = nullptr;
    FcPattern* font = list->fonts[i];
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
    if (strncmp(reinterpret_cast<const char*>(file), prefix.c_str(), prefix.size()) != 0) continue;
    if (FcPatternGetString(font, FC_FAMILY, 0, &family) != FcResultMatch) continue;
    if (FcPatternGetString(font, FC_STYLE, 0, &style) != FcResultMatch) continue;
    // The strings belong to the pattern and die with the list, so they are copied here.
    fonts->push_back({reinterpret_cast<const char*>(family), reinterpret_cast<const char*>(style)});
    count++;
  }
  return count;
}
