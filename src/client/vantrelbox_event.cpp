#include "vantrelbox_event.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "tc_timecode.h"
#include "utf8.h"

const vantrelbox_pair_list::list& vantrelbox_pair_list::empty_list() {
  static const list empty;
  return empty;
}

vantrelbox_event* vantrelbox_event_new() { return new (std::nothrow) vantrelbox_event(); }

int vantrelbox_event_ref(vantrelbox_event* ev) {
  if (!ev) return -EINVAL;
  return ++ev->refs;
}

int vantrelbox_event_unref(vantrelbox_event** ev) {
  if (!ev || !*ev) return -EINVAL;
  vantrelbox_event* e = *ev;
  *ev = nullptr;
  if (--e->refs <= 0) delete e;
  return 0;
}

vantrelbox_event* vantrelbox_event_clone(const vantrelbox_event* ev) {
  if (!ev) return nullptr;
  try {
    auto* c = new vantrelbox_event(*ev);
    c->refs = 1;
    return c;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

vantrelbox_event_pair pair_cut(const char* key, size_t klen, const char* val, size_t vlen) {
  return {std::string(key, utf8_cut_len(key, klen, VANTRELBOX_KEY_LEN)),
          std::string(val, utf8_cut_len(val, vlen, VANTRELBOX_VALUE_LEN))};
}

// Bitwise on purpose: the compiler turns the scan into vector code.
inline bool needs_escape(unsigned char c) { return (c == '\n') | (c == '\r') | (c == '\t') | (c == '\\'); }

void escape_into(std::string& out, const std::string& s) {
  // Most keys and values hold nothing to escape: one scan, one copy.
  const unsigned char* u = reinterpret_cast<const unsigned char*>(s.data());
  unsigned any = 0;
  for (size_t i = 0, n = s.size(); i < n; ++i) any |= needs_escape(u[i]);
  if (!any) {
    out += s;
    return;
  }
  const char* run = s.data();
  const char* end = run + s.size();
  for (const char* p = run; p < end; ++p) {
    if (!needs_escape(static_cast<unsigned char>(*p))) continue;
    out.append(run, static_cast<size_t>(p - run));
    run = p + 1;
    switch (*p) {
      case '\n':
        out += "\\\\n";
        break;
      case '\r':
        out += "\\\\r";
        break;
      case '\t':
        out += "\\\\t";
        break;
      default:
        out += "\\\\\\\\";
    }
  }
  out.append(run, static_cast<size_t>(end - run));
}

}  // namespace

vantrelbox_event* vantrelbox_event_add_pair(vantrelbox_event** ev, const char* key, const char* value) {
  if (!ev) return nullptr;
  if (!*ev || !key || !*key || !value || !*value) {
    fprintf(stderr, "ASSERT(%s:%d): key=[%s], val=[%s]\n", __FILE_NAME__, __LINE__, key ? key : "(null)",
            value ? value : "(null)");
    return *ev;
  }
  (*ev)->pairs.push_back(pair_cut(key, strlen(key), value, strlen(value)));
  return *ev;
}

std::string& vantrelbox_unescape(std::string& text) {
  char* base = text.data();
  size_t n = text.size();
  const char* bs = static_cast<const char*>(memchr(base, '\\', n));
  if (!bs) return text;  // the usual case: nothing to do
  size_t r = static_cast<size_t>(bs - base), w = r;
  while (r < n) {
    // text[r] is a backslash here.
    if (++r >= n) break;  // a backslash at the end is dropped
    switch (base[r++]) {
      case '\\':
        base[w++] = '\\';
        break;
      case 'n':
        base[w++] = '\n';
        break;
      case 'r':
        base[w++] = '\r';
        break;
      case 't':
        base[w++] = '\t';
        break;
      default:
        break;  // an unknown escape is dropped with its character
    }
    // Move the plain run up to the next backslash in one piece.
    const char* next = r < n ? static_cast<const char*>(memchr(base + r, '\\', n - r)) : nullptr;
    size_t end = next ? static_cast<size_t>(next - base) : n;
    memmove(base + w, base + r, end - r);
    w += end - r;
    r = end;
  }
  text.resize(w);
  return text;
}

int vantrelbox_event_parse_pairs(vantrelbox_event** ev, const char* text, size_t len) {
  if (!ev || !*ev || !text || len == 0) return 0;
  // A playlist load parses thousands of these: the once-unescaped text
  // lives in a per-thread scratch buffer, and each level is one plain pass.
  thread_local std::string once;
  once.resize(len);  // unescaping never makes a text longer
  char* w = once.data();
  for (size_t r = 0; r < len;) {
    char c = text[r++];
    if (c != '\\') {
      *w++ = c;
      continue;
    }
    if (r >= len) break;  // a backslash at the end is dropped
    switch (text[r++]) {
      case '\\':
        *w++ = '\\';
        break;
      case 'n':
        *w++ = '\n';
        break;
      case 'r':
        *w++ = '\r';
        break;
      case 't':
        *w++ = '\t';
        break;
      default:
        break;  // an unknown escape is dropped with its character
    }
  }
  const char* p = once.data();
  const char* end = w;
  // The new pairs go to one new list, installed once.
  vantrelbox_pair_list::list pairs = (*ev)->pairs.items();
  pairs.reserve(pairs.size() + 1 + static_cast<size_t>(std::count(p, end, '\n')));
  while (p < end) {
    // The key runs to the next TAB, the value from there to the next newline.
    const char* tab = p;
    bool key_escaped = false;
    for (; tab < end && *tab != '\t'; ++tab) key_escaped |= *tab == '\\';
    if (tab == end) break;
    const char* val = tab + 1;
    const char* vend = val;
    bool value_escaped = false;
    for (; vend < end && *vend != '\n'; ++vend) value_escaped |= *vend == '\\';
    if (tab > p && vend > val) {
      pairs.push_back(pair_cut(p, static_cast<size_t>(tab - p), val, static_cast<size_t>(vend - val)));
      vantrelbox_event_pair& pair = pairs.back();
      if (key_escaped) vantrelbox_unescape(pair.key);
      if (value_escaped) vantrelbox_unescape(pair.value);
    }
    if (vend == end) break;
    p = vend + 1;
  }
  (*ev)->pairs = vantrelbox_pair_list(std::move(pairs));
  return 0;
}

int vantrelbox_event_parse_pairs(vantrelbox_event** ev, const std::string& text) {
  return vantrelbox_event_parse_pairs(ev, text.data(), text.size());
}

void vantrelbox_event_pairs_append(const vantrelbox_event* ev, std::string& out) {
  if (!ev) return;
  for (size_t i = 0; i < ev->pairs.size(); ++i) {
    if (i) out += "\\n";
    escape_into(out, ev->pairs[i].key);
    out += "\\t";
    escape_into(out, ev->pairs[i].value);
  }
}

std::string vantrelbox_event_pairs_text(const vantrelbox_event* ev) {
  std::string out;
  vantrelbox_event_pairs_append(ev, out);
  return out;
}

int vantrelbox_event_duration(const vantrelbox_event* ev, int def) {
  if (!ev) return def;
  if (!ev->duration.empty()) {
    int d = tc_text_to_frames(ev->duration.c_str());
    if (d >= 0) return d;
  }
  if (!ev->mark_in.empty() && !ev->mark_out.empty()) {
    int in = tc_text_to_frames(ev->mark_in.c_str());
    int out = tc_text_to_frames(ev->mark_out.c_str());
    if (in >= 0 && out >= 0 && out >= in && out - in < 2147483647) return out - in + 1;
  }
  return def;
}
