// The Chyro reader: document level and the entry points.
#include "chyro.h"

#include <libxml/parser.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "chyro_reader.h"
#include "plyconv_event.h"
#include "plyconv_tc_guard.h"
#include "plyconv_xml.h"
#include "tc_timecode.h"

// Outside the unnamed namespace, so that other source files can use the same log.
PlyconvLog g_chyro_log;

namespace {

// The timescale of the first schedule sets the timecode mode of the parse;
// an unknown one leaves it as it is.
void set_timescale(const std::string& scale) {
  // The text is compared, not the number: "25.0" would leave the mode as it is.
  if (scale == "25") tc_setmode(TC_MODE_PAL);
  else if (scale == "50") tc_setmode(TC_MODE_50);
  else if (scale == "30") tc_setmode(TC_MODE_NTSC);
  else if (scale == "29.97") tc_setmode(TC_MODE_NTSC_DF);
}

// startdate: seconds since the epoch, as a decimal number. False when it is
// beyond what the local calendar can show.
bool start_date(const std::string& text, time_t* out) {
  // strtoll tells an overflow from a real limit value only through errno, which has to be cleared
  // first.
  errno = 0;
  long long v = strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  time_t t = static_cast<time_t>(v);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return false;
  *out = t;
  return true;
}

}  // namespace

// The number decides what value points to: an int for CHYRO_PARAM_DTMF_OFFSET, zero-ended text for
// the others. A null value or an unknown number changes nothing.
void ChyroReader::set_param(int number, const void* value) {
  if (!value) return;
  const char* text = static_cast<const char*>(value);
  switch (number) {
    case CHYRO_PARAM_CATEGORY2TYPE:
      categories_.load(text, g_chyro_log, "chyro_set_param");
      break;
    case CHYRO_PARAM_APPEND_PATH:
      plyconv_set(append_path_, text, VANTRELBOX_TEXT_LEN);
      break;
    case CHYRO_PARAM_APPEND_TMPL:
      plyconv_set(append_tmpl_, text, VANTRELBOX_TEXT_LEN);
      break;
    case CHYRO_PARAM_ASPECT:
      // An empty text keeps the aspect set before.
      if (*text) aspect_ = text;
      break;
    case CHYRO_PARAM_DTMF_OFFSET:
      dtmf_offset_ = *static_cast<const int*>(value);
      break;
    case CHYRO_PARAM_NEWFIELD_SEP:
      plyconv_set(separator_, text, VANTRELBOX_TEXT_LEN);
      break;
    default:
      break;
  }
}

// Each schedule element becomes one event. The first one also supplies the start date and the
// timescale for the whole document; those of later schedules are not read.
int ChyroReader::parse(const char* path, const EventFn& on_event, const DateFn& on_date) const {
  TcModeGuard guard;
  XmlDoc doc;
  if (doc.read(path) < 0) return -EINVAL;
  const xmlNode* root = doc.root();
  if (!xml_is(root, "chyro_playlist")) return -ENOENT;
  std::string version = xml_attr(root, "version");
  if (version != "1.9") {
    g_chyro_log("attr_version=[%s]\n", version.c_str());
    return -EINVAL;
  }
  bool first = true;
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (!xml_is(c, "schedule")) continue;
    if (first) {
      time_t date = 0;
      // A bad date ends the parse before any callback has run.
      if (!start_date(xml_attr(c, "startdate"), &date)) return -EINVAL;
      if (on_date) on_date(date);
      // Has to come before schedule() below, so that the first event is already read in the right
      // mode.
      set_timescale(xml_attr(c, "timescale"));
      first = false;
    }
    // A new event for each schedule, so no value carries over from the one before.
    PlyconvEvent ev = plyconv_event_new();
    schedule(c, ev.get());
    if (on_event) on_event(ev.get());
  }
  return 0;
}

struct chyro {
  explicit chyro(int flags) : reader(flags) {}
  ChyroReader reader;
};

int chyro_init(chyro** out, int flags) {
  LIBXML_TEST_VERSION;
  if (!out) return -EINVAL;
  *out = new (std::nothrow) chyro(flags);
  return *out ? 0 : -ENOMEM;
}

// Returns 0 in every case, also without a context or when memory runs out.
int chyro_set_param(chyro* ctx, int number, const void* value) {
  if (!ctx) return 0;
  try {
    ctx->reader.set_param(number, value);
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

int chyro_parse(chyro* ctx, const char* path, void* user, chyro_event_cb cb, chyro_startdate_cb date_cb) {
  if (!ctx) return -EINVAL;
  try {
    // The callbacks are tested inside the wrappers, so a caller may pass null for either; user
    // goes back to them unchanged.
    return ctx->reader.parse(
        path, [&](vantrelbox_event* ev) { if (cb) cb(ev, user); },
        [&](time_t t) { if (date_cb) date_cb(t, user); });
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

// Since *ctx is cleared, a second call gets -EINVAL instead of deleting twice.
int chyro_destroy(chyro** ctx) {
  if (!ctx || !*ctx) return -EINVAL;
  delete *ctx;
  *ctx = nullptr;
  xmlCleanupParser();
  return 0;
}

void chyro_set_log_hook(plyconv_log_hook hook) { g_chyro_log.set(hook); }
