/*
 * Turns the fixed-width lines of a schedule into events and hands them to a callback one at a
 * time. The context owns a reader whose two maps are loaded once at init and then only read while
 * parsing. For each line of a fitting length, fill() cuts the fields by column, looks up the media
 * folder and default layers by event type, and resolves each layer setting to a template name. A
 * line that lacks a full start time or duration is skipped without ending the parse.
 */
#include "landscape.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "fileio.h"
#include "landscape_reader.h"
#include "plyconv_event.h"
#include "plyconv_tc_guard.h"

PlyconvLog g_landscape_log;

namespace {

// A schedule line, its line end included, has 274 to 290 bytes.
constexpr size_t kMinLine = 274;
// Both bounds are inclusive; parse() skips lines outside them before any field is cut.
constexpr size_t kMaxLine = 290;

// One field: the bytes at its columns, trailing blanks removed, and every
// byte that would break a name or a markup text replaced by "_".
std::string cut(const std::string& line, size_t col, size_t width) {
  std::string f = col < line.size() ? line.substr(col, width) : std::string();
  while (!f.empty() && f.back() == ' ') f.pop_back();
  // One byte is replaced by one "_", so the length does not change and the size checks in fill()
  // still hold. A two-byte UTF-8 character becomes "__".
  for (char& c : f) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || c == '\n' || c == '\r' || c == '\t' || c == '"' || c == '<' || c == '>' || c == '&') c = '_';
  }
  return f;
}

// "HHMMSSFF" as "HH:MM:SS:FF".
std::string hmsf(const std::string& f) {
  // The text must have at least 8 bytes, because append() throws when its start lies past the end;
  // the callers check for exactly 8. "10203012" gives "10:20:30:12".
  std::string t;
  t.reserve(11);
  for (size_t i = 0; i < 8; i += 2) {
    if (i) t += ':';
    t.append(f, i, 2);
  }
  return t;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen() never reaches
// fclose().
struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

bool LandscapeReader::fill(const std::string& line, vantrelbox_event* ev) const {
  std::string start = cut(line, 1, 8);
  std::string dur = cut(line, 158, 7);
  // cut() removes trailing blanks, so a blank or partly filled field comes out short and the line
  // is refused before the event is touched.
  if (start.size() != 8 || dur.size() != 7) return false;

  ev->start_time = hmsf(start);
  std::string mode = cut(line, 16, 1);
  ev->start_mode = (mode == "M" || mode == "F") ? mode[0] : ' ';
  plyconv_set(ev->title, cut(line, 33, 20), VANTRELBOX_TEXT_LEN);
  std::string type = cut(line, 55, 1);
  // The cast keeps the type within 0 to 255, the range of the index into types_; 0 stands for a
  // blank field.
  ev->event_type = type.empty() ? 0 : static_cast<unsigned char>(type[0]);
  std::string mark_in = cut(line, 81, 8);
  if (mark_in.size() == 8) ev->mark_in = hmsf(mark_in);

  // MMMSSFF: three digits of minutes, up to 999.
  int minutes = atoi(dur.substr(0, 3).c_str());
  char text[64];
  // The minutes are split into hours and minutes while seconds and frames are copied as
  // characters: "1253012" has 125 minutes and gives "02:05:30:12".
  snprintf(text, sizeof text, "%.2d:%.2d:%c%c:%c%c", minutes / 60, minutes % 60, dur[3], dur[4], dur[5], dur[6]);
  ev->duration = text;

  std::string clip = cut(line, 110, 24);
  // A line without a type has no entry, so it gets neither a folder nor any graphics.
  const Type* t = ev->event_type ? &types_[static_cast<unsigned char>(ev->event_type)] : nullptr;
  if (t && !t->folder.empty())
    plyconv_set(ev->media_id, t->folder + "/" + clip + "#", VANTRELBOX_TEXT_LEN);
  else
    plyconv_set(ev->media_id, clip + "#", VANTRELBOX_TEXT_LEN);
  plyconv_set(ev->second_id, cut(line, 169, 20), VANTRELBOX_TEXT_LEN);
  ev->ar = "*";

  std::string layers = cut(line, 243, kLayers);
  // The field must fill all 16 columns after the trailing blanks are cut; a shorter one adds no
  // asset.
  if (t && layers.size() == static_cast<size_t>(kLayers)) {
    for (int i = 0; i < kLayers; ++i) {
      char& c = layers[static_cast<size_t>(i)];
      // "-" takes the default of the event type for this layer. A type that the map did not set
      // has no layers text, which gives '\0' and so counts as off, like a blank or "0".
      if (c == '-') c = static_cast<size_t>(i) < t->layers.size() ? t->layers[static_cast<size_t>(i)] : '\0';
      if (c == '\0' || c == ' ') c = '0';
      if (c == '0') continue;
      // The array index is the layer number less one, as load_layers() stores it. A setting
      // without a template is skipped before the "+" is written, so no separator is left over.
      const std::string& name = templates_[static_cast<size_t>(i)][static_cast<unsigned char>(c)];
      if (name.empty()) continue;
      if (!ev->assets.empty()) plyconv_append(ev->assets, "+", VANTRELBOX_TEXT_LEN);
      plyconv_append(ev->assets, name, VANTRELBOX_TEXT_LEN);
    }
  }
  return true;
}

int LandscapeReader::parse(const char* path, const std::function<void(vantrelbox_event*)>& fn) const {
  if (!path) return -EINVAL;
  TcModeGuard guard;
  tc_setmode(TC_MODE_PAL);
  std::unique_ptr<FILE, FileClose> f(fopen(path, "re"));
  if (!f) return -errno;
  std::string line;
  while (utils_read_line(f.get(), line)) {
    // getdelim stops at end of file only on a last line without its LF:
    // the length counts the line end as the schedule writer wrote it.
    size_t len = line.size() + (feof(f.get()) ? 0 : 1);
    if (line.empty() || len < kMinLine || len > kMaxLine) continue;
    PlyconvEvent ev = plyconv_event_new();
    if (!fill(line, ev.get())) continue;
    fn(ev.get());
  }
  return 0;
}

struct landscape {
  LandscapeReader reader;
};

int landscape_init(landscape** out, const char* types_map, const char* layers_map) {
  if (!out) return -EINVAL;
  *out = nullptr;
  landscape* ctx = new (std::nothrow) landscape();
  if (!ctx) return -ENOMEM;
  // Loading the maps allocates, so a failure here must release the context; *out is still null at
  // that point.
  try {
    ctx->reader.load_types(types_map);
    ctx->reader.load_layers(layers_map);
  } catch (const std::bad_alloc&) {
    delete ctx;
    return -ENOMEM;
  }
  *out = ctx;
  return 0;
}

int landscape_parse(landscape* ctx, const char* path, void* user, landscape_event_cb cb) {
  if (!ctx) return -EINVAL;
  // An allocation failure, in the reader or in the callback, ends the parse with an error code,
  // but events passed on before it stay delivered.
  try {
    return ctx->reader.parse(path, [&](vantrelbox_event* ev) {
      if (cb) cb(ctx, ev, user);
    });
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

int landscape_destroy(landscape** ctx) {
  if (!ctx || !*ctx) return -EINVAL;
  delete *ctx;
  *ctx = nullptr;
  return 0;
}

void landscape_set_log_hook(plyconv_log_hook hook) { g_landscape_log.set(hook); }
