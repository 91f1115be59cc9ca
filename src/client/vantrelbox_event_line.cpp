// The event line: 15 TAB-separated fields, field 11 holding the escaped pairs.
#include <cstring>
#include <new>

#include "utf8.h"
#include "vantrelbox_event.h"

namespace {

// A free-text field must not break the line: TAB and LF become a blank, CR
// stays (files with CRLF ends keep their CR in the last field).
void put_field(std::string& out, std::string_view s) {
  // The text is appended first and then cleaned in place, so only the bytes from start on are
  // scanned and lines already in out stay as they are.
  size_t start = out.size();
  out += s;
  // Bitwise and branch-free, so the compiler vectorises the scan.
  unsigned char* d = reinterpret_cast<unsigned char*>(out.data()) + start;
  for (size_t i = 0, n = s.size(); i < n; ++i) {
    unsigned char c = d[i];
    // The swap is byte for byte, so "A\tB" becomes "A B" with the same length. UTF-8 text is not
    // damaged, because no byte of a multi-byte character equals TAB or LF.
    unsigned char hit = static_cast<unsigned char>((c == '\t') | (c == '\n'));
    d[i] = static_cast<unsigned char>(hit ? ' ' : c);
  }
}

// An unset value (0) goes out as a blank. On reading, a blank type becomes 0 again, while a blank
// start mode stays ' '.
void put_char(std::string& out, int c) { out += (c == 0 || c == '\t' || c == '\n') ? ' ' : static_cast<char>(c); }

// p need not end in NUL, as n bounds it: the parser passes pointers straight into the line.
void set_cut(shared_text& dst, const char* p, size_t n, size_t max) { dst.assign(p, utf8_cut_len(p, n, max)); }

// Each count ends at a known field: 9 after assets, 12 after the pairs, 14 after audio_amp, 15
// after ar, and 16 adds extra. Fields a shorter line lacks keep their defaults.
bool accepted_count(int n) { return n == 9 || n == 12 || n == 14 || n == 15 || n == 16; }

char start_mode_of(const char* p, size_t n) {
  static const char kModes[] = " FMG[-]I(=)O";
  // Only the first character counts: "Fx" gives 'F', while "X" or an empty field gives ' '. The -
  // 1 keeps the literal's closing NUL out of the search.
  if (n == 0 || p[0] == '\0' || !memchr(kModes, p[0], sizeof kModes - 1)) return ' ';
  return p[0];
}

}  // namespace

void vantrelbox_event_line_append(const vantrelbox_event* ev, std::string& out) {
  if (ev) vantrelbox_event_line_append(ev, out, ev->start_time.view());
}

// start_time must not point into out, since the reserve below may move that buffer. A null event
// appends nothing.
void vantrelbox_event_line_append(const vantrelbox_event* ev, std::string& out, std::string_view start_time) {
  if (!ev) return;
  // One allocation for the usual line: the fields, the separators and the
  // pairs with a little room for their escapes.
  size_t need = 16 + start_time.size() + ev->mark_in.size() + ev->mark_out.size() + ev->duration.size() +
                ev->media_id.size() + ev->title.size() + ev->assets.size() + ev->date_text.size() +
                ev->second_id.size() + ev->audio_map.size() + ev->audio_amp.size() + ev->ar.size();
  for (const vantrelbox_event_pair& p : ev->pairs) need += p.key.size() + p.value.size() + 8;
  // out may already hold earlier lines, so the room is added to its present size. An estimate that
  // is too small costs just another allocation.
  out.reserve(out.size() + need);
  // The order written here must match the case numbers in vantrelbox_event_parse_line.
  put_field(out, start_time);
  out += '\t';
  put_char(out, ev->start_mode);
  out += '\t';
  put_field(out, ev->mark_in);
  out += '\t';
  put_field(out, ev->mark_out);
  out += '\t';
  put_field(out, ev->duration);
  out += '\t';
  put_char(out, ev->event_type);
  out += '\t';
  put_field(out, ev->media_id);
  out += '\t';
  put_field(out, ev->title);
  out += '\t';
  put_field(out, ev->assets);
  out += '\t';
  put_field(out, ev->date_text);
  out += '\t';
  put_field(out, ev->second_id);
  out += '\t';
  // The pairs bypass put_field, so their own escaping has to keep raw TAB and LF out of the line.
  vantrelbox_event_pairs_append(ev, out);
  out += '\t';
  put_field(out, ev->audio_map);
  out += '\t';
  put_field(out, ev->audio_amp);
  out += '\t';
  put_field(out, ev->ar);
}

std::string vantrelbox_event_line(const vantrelbox_event* ev) {
  std::string out;
  vantrelbox_event_line_append(ev, out);
  return out;
}

vantrelbox_event* vantrelbox_event_parse_line(const std::string& line) {
  return vantrelbox_event_parse_line(line.data(), line.size());
}

// Splits the whole line before creating the event, so a wrong field count costs no allocation. The
// caller owns the one reference returned.
vantrelbox_event* vantrelbox_event_parse_line(const char* line, size_t len) {
  if (!line) return nullptr;
  // Field boundaries in one pass; more than 16 fields is refused anyway.
  constexpr int kMaxFields = 16;
  // The spare slot takes a 17th field: it is stored before the count reaches 17 and ends the loop.
  const char* starts[kMaxFields + 1];
  size_t lens[kMaxFields + 1];
  int fields = 0;
  const char* p = line;
  const char* end = line + len;
  for (;;) {
    // A TAB at the very end yields one more, empty field; an empty line counts as one field and is
    // refused.
    const char* tab = static_cast<const char*>(memchr(p, '\t', static_cast<size_t>(end - p)));
    const char* fend = tab ? tab : end;
    starts[fields] = p;
    lens[fields] = static_cast<size_t>(fend - p);
    if (++fields > kMaxFields || !tab) break;
    p = tab + 1;
  }
  if (!accepted_count(fields)) return nullptr;

  vantrelbox_event* ev = vantrelbox_event_new();
  if (!ev) return nullptr;
  try {
    for (int k = 0; k < fields; ++k) {
      const char* f = starts[k];
      size_t n = lens[k];
      switch (k) {
        case 0: set_cut(ev->start_time, f, n, VANTRELBOX_TC_LEN); break;
        case 1: ev->start_mode = start_mode_of(f, n); break;
        case 2: set_cut(ev->mark_in, f, n, VANTRELBOX_TC_LEN); break;
        case 3: set_cut(ev->mark_out, f, n, VANTRELBOX_TC_LEN); break;
        case 4: set_cut(ev->duration, f, n, VANTRELBOX_TC_LEN); break;
        // The cast keeps bytes above 127 positive, so they are not stored as negative types.
        case 5: ev->event_type = (n == 0 || f[0] == ' ') ? 0 : static_cast<unsigned char>(f[0]); break;
        case 6: set_cut(ev->media_id, f, n, VANTRELBOX_TEXT_LEN); break;
        case 7: set_cut(ev->title, f, n, VANTRELBOX_TEXT_LEN); break;
        case 8: set_cut(ev->assets, f, n, VANTRELBOX_TEXT_LEN); break;
        case 9: set_cut(ev->date_text, f, n, VANTRELBOX_TC_LEN); break;
        case 10: set_cut(ev->second_id, f, n, VANTRELBOX_TEXT_LEN); break;
        case 11: vantrelbox_event_parse_pairs(&ev, f, n); break;
        case 12: set_cut(ev->audio_map, f, n, VANTRELBOX_TC_LEN); break;
        case 13: set_cut(ev->audio_amp, f, n, VANTRELBOX_TC_LEN); break;
        case 14: set_cut(ev->ar, f, n, VANTRELBOX_TC_LEN); break;
        case 15: set_cut(ev->extra, f, n, VANTRELBOX_TEXT_LEN); break;
      }
    }
  } catch (const std::bad_alloc&) {
    // Copying a text may run out of memory halfway; dropping the sole reference gives up the
    // partly filled event.
    vantrelbox_event_unref(&ev);
    return nullptr;
  }
  return ev;
}
