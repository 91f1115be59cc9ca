// The files of the state directory: "state" (the items), "log" (the
// recording log, oldest first) and "current" (the recording in progress).
// Each is rewritten whole through a temporary file; readers take lines of
// any length.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <mutex>

#include "fileio.h"
#include "log.h"
#include "sched_ctx.h"
#include "utf8.h"
#include "vantrel_transport.h"

namespace {

// Saves and reloads the items, the log and the current recording in one line format: "#" and a
// heading open a record, TAB lines carry its fields and a blank line follows. Savers build the
// whole text in memory and pass it to write_whole; loaders give read_records two callbacks that
// fill a record and accept it at its last field. Fields are known by position alone, so a saver
// and its loader must change together. Texts pass through sched_field_text, which keeps line
// breaks from splitting a field.
void add_text(std::string& out, const char* lead, const char* s) {
  out += lead;
  out += sched_field_text(s);
  out += '\n';
}

void add_fmt(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// For number lines only, as anything past 255 bytes is cut, line end included. The longest one,
// six 64-bit values, needs at most 6 * 20 digits and signs, 5 blanks, a TAB and a line feed: 127
// bytes.
void add_fmt(std::string& out, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  out += buf;
}

// Returns 0 or a negative errno value, which is why strerror gets -r.
int write_whole(const char* fn, const std::string& path, const std::string& content) {
  AtomicFile f(path);
  int r = f.open();
  if (r) {
    log_msg(LOG_ERROR, "%s: failed to open file [%s] for writing", fn, path.c_str());
    return r;
  }
  f.write(content);
  r = f.commit();
  if (r) log_msg(LOG_ERROR, "%s: failed to write file [%s], r=%d (%s)", fn, path.c_str(), r, strerror(-r));
  return r;
}

// Reads a file of records: a "#" line opens a record, each TAB line after it
// fills the next field; on_field(index, text) returns true when the record
// is complete. Lines of other forms are ignored.
int read_records(const char* fn, const std::string& path, const std::function<void(const std::string&)>& open,
                 const std::function<bool(int, const std::string&)>& on_field) {
  // False before the first "#" line and again after a record's last field, so stray TAB lines
  // there are dropped. A record cut short is never completed; the next "#" simply starts over.
  bool in_record = false;
  int index = 0;
  int r = utils_for_each_line(path, [&](const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // Only the first byte decides, so a "#" inside the data does no harm: a title "#1" is stored
    // as "##1" and comes back whole, and a field "#1" has its TAB in front.
    if (!line.empty() && line[0] == '#') {
      open(line.substr(1));
      in_record = true;
      // The heading went to open(), so the first TAB line is field 1.
      index = 1;
    } else if (in_record && !line.empty() && line[0] == '\t') {
      // An empty text is still a line with a lone TAB, so it counts and the later fields keep
      // their positions.
      if (on_field(index++, line.substr(1))) in_record = false;
    }
    return true;
  });
  if (r) log_msg(LOG_ERROR, "%s: failed to open file [%s] for reading", fn, path.c_str());
  return r;
}

template <size_t N>
void set_text(char (&dst)[N], const std::string& s) {
  utf8_strlcpy(dst, s.c_str(), N);
}

}  // namespace

std::string sched_field_text(const char* s) {
  // strnlen stops at the array size, so a text without a terminator is not read past its end.
  std::string t(s, utf8_cut_len(s, strnlen(s, VANTREL_TEXT), VANTREL_TEXT - 1));
  for (char& c : t) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return t;
}

int sched_save_state(sched_context* ctx) {
  // Held until the file is written, so two saves cannot overtake each other and leave the older
  // list on disk.
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  std::string out;
  for (const auto& it : ctx->items) {
    add_text(out, "#", it.title);
    // Field 1 onwards, in the order the loader's switch expects. The id and calc are not stored.
    add_fmt(out, "\t%" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 "\n", it.min, it.hour,
            it.day, it.weekday, it.month, it.year);
    add_fmt(out, "\t%d %d %d\n", it.enabled, it.duration, it.tc);
    add_text(out, "\t", it.path);
    add_text(out, "\t", it.mode);
    add_text(out, "\t", it.enc);
    add_fmt(out, "\t%d\n", it.start_time);
    add_text(out, "\t", it.transfer);
    add_text(out, "\t", it.prefix);
    out += '\n';
  }
  return write_whole("sched_save_state", ctx->state_file, out);
}

int sched_save_log(sched_context* ctx) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  std::string out;
  // Runs backwards because index 0 is the newest: entries C, B, A are written A, B, C, and loading
  // adds them in that order.
  for (auto e = ctx->logs.rbegin(); e != ctx->logs.rend(); ++e) {
    add_text(out, "#", e->origin);
    add_fmt(out, "\t%" PRId64 " %" PRId64 " %d %d %d\n", e->start, e->calc, e->status, e->duration, e->tc);
    add_text(out, "\t", e->mode);
    add_text(out, "\t", e->enc);
    add_fmt(out, "\t%d\n", e->start_time);
    add_text(out, "\t", e->transfer);
    add_text(out, "\t", e->prefix);
    out += '\n';
  }
  return write_whole("sched_save_log", ctx->log_file, out);
}

int sched_load_state(sched_context* ctx) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  vantrel_sched_item it{};
  return read_records(
      "sched_load_state", ctx->state_file,
      [&](const std::string& title) {
        // Cleared for each record, so a number line that ends early leaves zeros and not values of
        // the previous item: "5 x" sets min to 5 and the other five sets stay 0.
        it = vantrel_sched_item{};
        set_text(it.title, title);
      },
      [&](int index, const std::string& v) {
        switch (index) {
          case 1:
            sscanf(v.c_str(), "%" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64, &it.min,
                   &it.hour, &it.day, &it.weekday, &it.month, &it.year);
            return false;
          case 2: sscanf(v.c_str(), "%d %d %d", &it.enabled, &it.duration, &it.tc); return false;
          case 3: set_text(it.path, v); return false;
          case 4: set_text(it.mode, v); return false;
          case 5: set_text(it.enc, v); return false;
          case 6: sscanf(v.c_str(), "%d", &it.start_time); return false;
          case 7: set_text(it.transfer, v); return false;
          // Field 8, the last one, completes the item. It is added without saving, as a save would
          // rewrite the file while it is being read.
          default:
            set_text(it.prefix, v);
            sched_add_state(ctx, &it, false);
            return true;
        }
      });
}

int sched_load_log(sched_context* ctx) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  vantrel_sched_log e{};
  return read_records(
      "sched_load_log", ctx->log_file,
      [&](const std::string& origin) {
        e = vantrel_sched_log{};
        set_text(e.origin, origin);
      },
      [&](int index, const std::string& v) {
        switch (index) {
          case 1:
            sscanf(v.c_str(), "%" SCNd64 " %" SCNd64 " %d %d %d", &e.start, &e.calc, &e.status, &e.duration, &e.tc);
            return false;
          case 2: set_text(e.mode, v); return false;
          case 3: set_text(e.enc, v); return false;
          case 4: sscanf(v.c_str(), "%d", &e.start_time); return false;
          case 5: set_text(e.transfer, v); return false;
          // Field 6 completes the entry; as with the items, adding it must not write the file
          // again.
          default:
            set_text(e.prefix, v);
            sched_add_log(ctx, &e, false);
            return true;
        }
      });
}

// Stores what is needed to take up the recording again, including the file being recorded
// (last_record) and how its start went. -22 when there is no current recording.
int sched_save_current(sched_context* ctx, int status) {
  std::lock_guard<std::recursive_mutex> g(ctx->lock);
  if (!ctx->curr) return -22;
  const vantrel_sched_item& c = *ctx->curr;
  std::string out;
  add_text(out, "#", c.title);
  add_fmt(out, "\t%" PRId64 " %d %d %d\n", c.calc, c.duration, c.tc, status);
  add_text(out, "\t", c.last_record);
  add_text(out, "\t", c.mode);
  add_text(out, "\t", c.enc);
  add_text(out, "\t", c.transfer);
  out += '\n';
  return write_whole("sched_save_current", ctx->current_file, out);
}

void sched_remove_current(sched_context* ctx) {
  // A file that is already gone counts as removed.
  if (unlink(ctx->current_file.c_str()) != 0 && errno != ENOENT) {
    // Kept at once, because logging may change errno.
    int e = errno;
    log_msg(LOG_ERROR, "%s: unlink(%s) failed, r=%d (%s)", "sched_remove_current", ctx->current_file.c_str(), -e,
            strerror(e));
  }
}

int sched_load_current(sched_context* ctx, vantrel_sched_item* it, int* status) {
  // No recording in progress is the usual case, so a missing file returns here before read_records
  // would log it as an error. *it and *status are untouched then.
  if (access(ctx->current_file.c_str(), F_OK) != 0) return -errno;
  *it = vantrel_sched_item{};
  bool complete = false;
  int numbers = 0;
  int r = read_records(
      "sched_load_current", ctx->current_file,
      [&](const std::string& title) { set_text(it->title, title); },
      [&](int index, const std::string& v) {
        switch (index) {
          case 1:
            // *status is set only when the fourth number is there, so the caller may use it only
            // after a 0.
            numbers = sscanf(v.c_str(), "%" SCNd64 " %d %d %d", &it->calc, &it->duration, &it->tc, status);
            return false;
          case 2: set_text(it->last_record, v); return false;
          case 3: set_text(it->mode, v); return false;
          case 4: set_text(it->enc, v); return false;
          default:
            set_text(it->transfer, v);
            complete = true;
            return true;
        }
      });
  if (r) return r;
  // A file that ends before the transfer field, or has fewer than four numbers in field 1, is
  // refused with -22, though *it may already be partly filled.
  return complete && numbers == 4 ? 0 : -22;
}
