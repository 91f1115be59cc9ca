// The five writers of the import daemon. Landscape and the broadcaster's CSV
// name their output after the input; Chyro and the broadcaster's EPG after
// the date of the playlist, which the reader reports before its events.
#include <cstdarg>
#include <cstdio>

#include "chyro.h"
#include "landscape.h"
#include "log.h"
#include "oxacvs.h"
#include "plyconv_conv.h"
#include "plyconv_event.h"
#include "plyconv_output.h"
#include "tarvix_epg.h"
#include "utf8.h"

namespace {

// A reader message as one information line behind the format's prefix.
void log_reader_message(const char* prefix, const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(text.data(), text.size(), fmt, ap);
  text.resize(static_cast<size_t>(n));
  utf8_cut(text, 1023);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  log_msg(LOG_INFO, "%s: %s", prefix, text.c_str());
}

void chyro_hook(const char* fmt, va_list ap) { log_reader_message("CHYRO", fmt, ap); }
void landscape_hook(const char* fmt, va_list ap) { log_reader_message("LANDSCAPE", fmt, ap); }
void oxacvs_hook(const char* fmt, va_list ap) { log_reader_message("OXACVS", fmt, ap); }

// The output path as the path-named writers make it: the name without its
// last extension, and ".ply".
std::string ply_name_of(const std::string& name) {
  size_t dot = name.rfind('.');
  return (dot == std::string::npos ? name : name.substr(0, dot)) + ".ply";
}

// The entry and end lines every writer logs around its work.
class WriterRun {
 public:
  WriterRun(const char* writer, const std::string& name) : writer_(writer), name_(name) {
    log_msg(LOG_INFO, "%s: [%s]", writer_, name_.c_str());
  }
  int done(const PlyOutput& out, int r) const {
    log_msg(LOG_INFO, "%s: [%s]=>[%s], r=%d", writer_, name_.c_str(), out.path().c_str(), r);
    return r;
  }

 private:
  const char* writer_;
  const std::string& name_;
};

// The date-named writers: the output opens at the start date, or at the
// first event when the reader reports no date.
struct DatedRun {
  PlyOutput out;
  const char* pattern;
  const std::string& name;
  void on_date(time_t t) {
    if (!out.is_open() && !out.failed()) out.open_dated(pattern, t);
  }
  void on_event(const vantrelbox_event* ev) {
    if (!out.is_open() && !out.failed()) out.open(name + ".ply");
    out.write_event(ev);
  }
  static void date_cb(time_t t, void* self) { static_cast<DatedRun*>(self)->on_date(t); }
  static void event_cb(vantrelbox_event* ev, void* self) { static_cast<DatedRun*>(self)->on_event(ev); }
};

template <class Reader>
void write_cb(Reader*, vantrelbox_event* ev, void* out) {
  static_cast<PlyOutput*>(out)->write_event(ev);
}

// The broadcaster's CSV in either form: an empty reader context, the parse.
template <class Reader>
int csv_writer(const char* writer, const plyconv_opts& o, const std::string& name, const std::string& input,
               int (*make)(Reader**),
               int (*parse)(Reader*, const char*, void*, void (*)(Reader*, vantrelbox_event*, void*)),
               int (*destroy)(Reader**)) {
  WriterRun run(writer, name);
  PlyOutput out(o.dst);
  if (int r = out.open(ply_name_of(name))) return run.done(out, out.finish(r));
  Reader* reader = nullptr;
  int r = make(&reader);
  if (r >= 0) r = parse(reader, input.c_str(), &out, write_cb<Reader>);
  destroy(&reader);
  return run.done(out, out.finish(r));
}

void landscape_cb(landscape*, vantrelbox_event* ev, void* out) {
  // A Landscape day starts at a fixed time.
  static_cast<PlyOutput*>(out)->write_event(ev, 'F');
}

}  // namespace

int ply_conv_chyro(const plyconv_opts& o, const std::string& name, const std::string& input) {
  WriterRun run("ply_conv_chyro", name);
  chyro_set_log_hook(chyro_hook);
  DatedRun dated{PlyOutput(o.dst), "chyro_%Y%m%d.ply", name};
  chyro* reader = nullptr;
  int r = chyro_init(&reader, static_cast<int>(o.chyro_flags));
  if (r < 0) return run.done(dated.out, r);
  chyro_set_param(reader, CHYRO_PARAM_ASPECT, o.chyro_aspect.c_str());
  chyro_set_param(reader, CHYRO_PARAM_APPEND_PATH, o.chyro_append_path.c_str());
  chyro_set_param(reader, CHYRO_PARAM_APPEND_TMPL, o.chyro_append_tmpl.c_str());
  chyro_set_param(reader, CHYRO_PARAM_CATEGORY2TYPE, o.chyro_category2type.c_str());
  chyro_set_param(reader, CHYRO_PARAM_NEWFIELD_SEP, o.chyro_newfield_sep.c_str());
  if (!o.chyro_dtmf_offset.empty()) {
    int offset = plyconv_atoi(o.chyro_dtmf_offset);
    chyro_set_param(reader, CHYRO_PARAM_DTMF_OFFSET, &offset);
  }
  r = chyro_parse(reader, input.c_str(), &dated, DatedRun::event_cb, DatedRun::date_cb);
  chyro_destroy(&reader);
  return run.done(dated.out, dated.out.finish(r));
}

int ply_conv_tarvix_epg(const plyconv_opts& o, const std::string& name, const std::string& input) {
  WriterRun run("ply_conv_tarvix_epg", name);
  DatedRun dated{PlyOutput(o.dst), "tarvix_epg_%Y%m%d.ply", name};
  tarvix_epg_xml_init();
  int r = tarvix_epg_parse(input.c_str(), &dated, DatedRun::event_cb, DatedRun::date_cb);
  tarvix_epg_xml_release();
  return run.done(dated.out, dated.out.finish(r));
}

int ply_conv_landscape(const plyconv_opts& o, const std::string& name, const std::string& input) {
  WriterRun run("ply_conv_landscape", name);
  landscape_set_log_hook(landscape_hook);
  PlyOutput out(o.dst);
  if (int r = out.open(ply_name_of(name))) return run.done(out, out.finish(r));
  landscape* reader = nullptr;
  int r = landscape_init(&reader, o.landscape_types_map.c_str(), o.landscape_layers_map.c_str());
  if (r >= 0) r = landscape_parse(reader, input.c_str(), &out, landscape_cb);
  landscape_destroy(&reader);
  return run.done(out, out.finish(r));
}

int ply_conv_oxacvs(const plyconv_opts& o, const std::string& name, const std::string& input) {
  oxacvs_set_log_hook(oxacvs_hook);
  return csv_writer<oxacvs>("ply_conv_oxacvs", o, name, input, oxacvs_new, oxacvs_parse, oxacvs_destroy);
}

int ply_conv_oxacvs2(const plyconv_opts& o, const std::string& name, const std::string& input) {
  oxacvs2_set_log_hook(oxacvs_hook);
  return csv_writer<oxacvs2>("ply_conv_oxacvs2", o, name, input, oxacvs2_new, oxacvs2_parse, oxacvs2_destroy);
}
