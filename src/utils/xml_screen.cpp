#include "xml_screen.h"

#include <xmlrpc-c/base.h>

#include <cstring>

#include "utf8.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A short, printable excerpt of what was refused, for the fault and the log.
std::string excerpt(const char* s, size_t n) {
  const size_t kMax = 40;
  std::string out = utf8_repair(s, utf8_cut_len(s, n, kMax));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  if (n > kMax) out += "...";
  return out;
}

// Text of a 64-bit integer as the library converts it without tripping: an
// optional sign and 1 to 19 digits within the signed 64-bit range.
bool i8_text_ok(const char* s, size_t n) {
  // Empty text and text that begins with a blank are refused by the library
  // before it converts anything; trailing junk is what trips it.
  if (n == 0 || is_blank(s[0])) return true;
  size_t b = 0, e = n;
  bool neg = false;
  if (s[b] == '+' || s[b] == '-') {
    neg = s[b] == '-';
    ++b;
  }
  size_t digits = e - b;
  if (digits < 1 || digits > 19) return false;
  for (size_t i = b; i < e; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  if (digits < 19) return true;
  const char* limit = neg ? "9223372036854775808" : "9223372036854775807";
  return memcmp(s + b, limit, 19) <= 0;
}

// The local name of an element: what follows a namespace prefix.
bool names_i8(const char* name, size_t n) {
  if (n >= 2 && memcmp(name + n - 2, "i8", 2) == 0) {
    return n == 2 || name[n - 3] == ':' || name[n - 3] == '.';
  }
  return false;
}

class Scanner {
 public:
  Scanner(const char* d, size_t n, size_t max_depth, std::string* why)
      : p_(d), end_(d + n), max_depth_(max_depth), why_(why) {}

  int run() {
    size_t depth = 0;
    for (;;) {
      const char* lt = static_cast<const char*>(memchr(p_, '<', static_cast<size_t>(end_ - p_)));
      if (!lt) return 0;
      p_ = lt + 1;
      if (starts("?")) {
        if (!skip_past("?>")) return 0;
      } else if (starts("!--")) {
        if (!skip_past("-->")) return 0;
      } else if (starts("![CDATA[")) {
        if (!skip_past("]]>")) return 0;
      } else if (starts("!")) {
        if (int r = declaration(); r) return r;
      } else if (starts("/")) {
        if (depth > 0) --depth;
        if (!skip_tag()) return 0;
      } else {
        const char* name = p_;
        while (p_ < end_ && !is_blank(*p_) && *p_ != '>' && *p_ != '/') ++p_;
        size_t name_len = static_cast<size_t>(p_ - name);
        bool empty_element = false;
        if (!skip_tag(&empty_element)) return 0;  // the parser finds the cut
        if (empty_element) continue;
        if (++depth > max_depth_) return refuse("nesting too deep (more than " + std::to_string(max_depth_) + " elements)");
        if (names_i8(name, name_len)) {
          if (int r = i8_content(); r) return r;
        }
      }
    }
  }

 private:
  bool starts(const char* s) const {
    size_t n = strlen(s);
    return static_cast<size_t>(end_ - p_) >= n && memcmp(p_, s, n) == 0;
  }

  bool skip_past(const char* s) {
    size_t n = strlen(s);
    const char* f = static_cast<const char*>(memmem(p_, static_cast<size_t>(end_ - p_), s, n));
    if (!f) {
      p_ = end_;
      return false;
    }
    p_ = f + n;
    return true;
  }

  // From inside a tag to just past its '>', quoted attribute values skipped.
  bool skip_tag(bool* empty_element = nullptr) {
    char quote = 0;
    for (; p_ < end_; ++p_) {
      char c = *p_;
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        if (empty_element) *empty_element = p_[-1] == '/';
        ++p_;
        return true;
      }
    }
    return false;
  }

  int i8_content() {
    const char* text = p_;
    const char* lt = static_cast<const char*>(memchr(p_, '<', static_cast<size_t>(end_ - p_)));
    size_t n = static_cast<size_t>((lt ? lt : end_) - text);
    if (!lt) return 0;  // unterminated: the parser refuses the document
    if (lt + 1 >= end_ || lt[1] != '/') {
      return refuse("<i8> value holds markup: '" + excerpt(text, static_cast<size_t>(end_ - text)) + "'");
    }
    if (memchr(text, '&', n)) return refuse("<i8> value holds a reference: '" + excerpt(text, n) + "'");
    if (!i8_text_ok(text, n)) return refuse("<i8> value out of range: '" + excerpt(text, n) + "'");
    p_ = lt;
    return 0;
  }

  // "<!" that is not a comment or CDATA: a DOCTYPE may carry entity
  // declarations, whose replacement text the parser would expand into the
  // body unseen by this scan. Plain text entities stay allowed.
  int declaration() {
    char quote = 0;
    for (; p_ < end_; ++p_) {
      char c = *p_;
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++p_;
        if (int r = internal_subset(); r) return r;
        --p_;
      } else if (c == '>') {
        ++p_;
        return 0;
      }
    }
    return 0;
  }

  int internal_subset() {
    while (p_ < end_) {
      if (*p_ == ']') {
        ++p_;
        return 0;
      }
      if (starts("<!--")) {
        if (!skip_past("-->")) return 0;
      } else if (starts("<!ENTITY")) {
        if (int r = entity(); r) return r;
      } else if (*p_ == '<') {
        ++p_;
        if (!skip_tag()) return 0;
      } else if (*p_ == '%') {
        return refuse("parameter entity references are not accepted");
      } else {
        ++p_;
      }
    }
    return 0;
  }

  int entity() {
    const char* start = p_;
    p_ += strlen("<!ENTITY");
    while (p_ < end_ && is_blank(*p_)) ++p_;
    if (p_ < end_ && *p_ == '%') return refuse("parameter entities are not accepted");
    while (p_ < end_ && !is_blank(*p_) && *p_ != '>') ++p_;  // the name
    while (p_ < end_ && is_blank(*p_)) ++p_;
    if (p_ >= end_) return 0;
    char quote = *p_;
    if (quote != '"' && quote != '\'') {
      return refuse("external entities are not accepted: '" + excerpt(start, static_cast<size_t>(end_ - start)) + "'");
    }
    const char* value = ++p_;
    const char* close = static_cast<const char*>(memchr(p_, quote, static_cast<size_t>(end_ - p_)));
    if (!close) return 0;
    size_t n = static_cast<size_t>(close - value);
    if (memchr(value, '<', n) || memchr(value, '&', n) || memchr(value, '%', n)) {
      return refuse("entity holding markup or references: '" + excerpt(value, n) + "'");
    }
    p_ = close + 1;
    skip_tag();
    return 0;
  }

  int refuse(std::string text) {
    if (why_) *why_ = std::move(text);
    return XML_SCREEN_FAULT;
  }

  const char* p_;
  const char* end_;
  size_t max_depth_;
  std::string* why_;
};

}  // namespace

size_t xml_screen_max_depth() {
  // The envelope (methodCall/params/param, or methodResponse/fault) takes a
  // few levels, each value level three (value/array/data, value/struct/member).
  return 3 * xmlrpc_limit_get(XMLRPC_NESTING_LIMIT_ID) + 16;
}

int xml_screen(const char* data, size_t len, size_t max_depth, std::string* why) {
  if (!data) return 0;
  return Scanner(data, len, max_depth, why).run();
}
