// The Oxtel command table and the parser that walks it. Each row is data:
// the code with its tested characters, the length rule, the fields and
// where they sit, the handler slot, and the line logged when the slot is
// empty. Rows are tried in order; the first that matches wins.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "log.h"
#include "oxtel_codec.h"

namespace {

constexpr int kAny = INT_MAX;

// A length matches when it lies in [min, max] or equals alt1 or alt2.
struct LenRule {
  int min, max, alt1 = -1, alt2 = -1;
};

// pattern: the code and the characters the command tests, from position
// 0: '#' a hexadecimal digit, '%' one of '0' '1' '2', '~' '0' or '1', '?'
// any character, anything else itself.
// fields, space separated, in slot order:
//   h<i>        the digit at i          h<i>=<d>   ... or d when the message ends before i
//   H<i>.<j>    the hex number i..j     H<i>.<j>=<d> ... or d when it ends before j
//   c<i>        the character at i minus '0'
//   E<i>        the hex number from i to the end (0 when empty)
//   t<i>        the unescaped text from i to the end
//   P           a data source value: flags bits 0 and 1, field, name, value, flags
// log_order: which arguments the empty-slot line prints (default: all, in order).
struct Row {
  const char* pattern;
  LenRule len;
  const char* fields;
  int slot;
  const char* log;
  const char* log_order = nullptr;
  bool pipe_from_6 = false;  // a '|' must stand at position 6 or later
};

const Row kRows[] = {
    {"Z0####", {6, kAny}, "h2 H3.4 h5 t6", 0, "Update Text Field(Layer=[%d], Box=[%d], Flags=[%d], String=[%s])"},
    {"Z3###", {5, 5}, "h2 H3.4", 1, "Render Box(Layer=[%d], Box=[%d])"},
    {"S0#", {3, 3}, "h2", 2, "Start Animation(Layer=[%d])"},
    {"S1##", {4, 4}, "h2 h3", 3, "Stop Animation(Layer=[%d], Flags=[%d])"},
    {"U0", {2, 2}, "", 4, "CutA()"},
    {"U1", {2, 2}, "", 5, "CutB()"},
    {"U4", {2, 2}, "", 6, "CutAB()"},
    {"U2###", {5, 5}, "H2.4", 7, "FadeA(%d)"},
    {"U3###", {5, 5}, "H2.4", 8, "FadeB(%d)"},
    {"U5###", {5, 5}, "H2.4", 9, "FadeAB(%d)"},
    {"3# %", {4, 4}, "h1 c3", 10, "CutKeyer(layer=%d, dir=%d)"},
    {"1# %", {4, 7}, "h1 c3 E4", 11, "FadeKeyer(layer=%d, dir=%d, dur=%d)"},
    {"Y6", {2, 2}, "", 12, "EnquireVideoTallies()"},
    {"Y6#", {3, 3}, "c2", 13, "EnableVideoTallies(%c)"},
    {"Y6###", {11, 11}, "h2 h3 h4", 29, "EnableVideoTallies(%d, %d, %d)"},
    {"R4$", {4, kAny}, "t3", 16, "QueryFirstFile(%s)"},
    {"R4~", {4, kAny}, "h2 t3", 17, "QueryFirstFileResponse(%d, %s)"},
    {"R5$", {4, kAny}, "t3", 14, "QuerySubsequentFile(%s)"},
    {"R5~", {4, kAny}, "h2 t3", 15, "QuerySubsequentFileResponse(%d, %s)"},
    {"R3", {3, kAny}, "t2", 18, "EnquireFileInfo(%s)"},
    {"A#", {2, 2}, "h1", 19, "EraseStore(%d)"},
    {"R0#", {3, 3}, "h2", 20, "EnquireLoadImage(%d)"},
    {"R0#", {4, kAny}, "h2 t3", 21, "LoadImage(%d,%s)"},
    {"S2#####", {7, 7}, "h2 H3.6", 25, "SelectAnimationFrame(%d, %d)"},
    {"S4#", {3, 3}, "h2", 22, "RestartAnimation(%d)"},
    {"m6#", {3, 3}, "h2", 23, "EnquireLayerDatasourceList(%d)"},
    {"m2###", {8, kAny}, "P", 24, "SetLayerDatasourceValue(0x%X, %d, [%s],[%s])", "5234", true},
    {"UE #", {4, 4}, "h3", 27, "EnquireMixerInput(%d)"},
    {"UE#", {3, 3}, "h2", 27, "EnquireMixerInput(%d)"},
    {"UE # #", {6, 6, 8}, "h3 h5", 26, "SelectMixerInput(%d, %d)"},
    {"UE##", {4, 5}, "h2 h3", 26, "SelectMixerInput(%d, %d)"},
    {"Y9#", {4, kAny}, "h2 t3", 28, "ImageLoadTally(%d, %s)"},
    {"W10#", {4, 4}, "h3", 30, "SetPGMDVEMode(%d)"},
    {"W2##", {4, 4, 7, 8}, "H2.3 H4.6=1 h7=3", 31, "LoadAndRunDVESequence(%d, %d, %d)"},
    {"W7###", {5, 6}, "H2.4 h5=3", 32, "RunDVESequence(%d, %d)"},
    {"W8###", {5, 6}, "H2.4 h5=3", 33, "RunDVESequenceInReverse(%d, %d)"},
    {"WP0#", {4, 4}, "h3", 34, "SetPVWDVEMode(%d)"},
    {"WR###", {5, 5}, "h2 h3 h4", 35, "SetDVERoutingInput(%d, %d, %d)"},
    {"WR##", {4, 4}, "h2 h3", 36, "EnquireDVERoutingInput(%d, %d)"},
    {"WV#", {3, 4}, "h2 h3=3", 37, "SetDVELoadAction(%d, %d)"},
    {"WW#", {3, 3}, "h2", 38, "EnquireDVELoadAction(%d)"},
    {"WX##", {4, 4}, "H2.3", 39, "SetDVEConfiguration(%d)"},
    {"WX", {2, 2}, "", 40, "EnquireDVEConfiguration()"},
    {"WY##", {4, 5}, "H2.3 h4=3", 41, "LoadDVESequenceWithAction(%d, %d)"},
    {"WZ##", {4, 5}, "H2.3 h4=3", 42, "EnquireDVESequenceName(%d, %d)"},
    {"WZ###", {6, kAny}, "H2.3 h4 t5", 47, "ResponseDVESequenceName(%d, %d, [%s])"},
    {"Wb##", {4, 5}, "H2.3 h4=3", 43, "PlayDVESequence(%d, %d)"},
    {"YWb#", {4, 4}, "h3", 44, "EnableDVETallies(%d)"},
    {"YWb", {3, 3}, "", 45, "EnquireDVETallies()"},
    {"Wb####", {6, 6}, "H2.3 h4 h5", 46, "DVESequenceTallies(%d, %d, %d)"},
};
static_assert(sizeof kRows / sizeof kRows[0] == 50);

// A digit read without a test decodes to 0 when it is not hexadecimal.
int h(const char* m, int len, int i) {
  if (i < 0 || i >= len) return 0;
  int v = oxtel_hex_digit(m[i]);
  return v < 0 ? 0 : v;
}

int hex_number(const char* m, int len, int from, int to) {
  int v = 0;
  for (int i = from; i <= to; ++i) v = v * 16 + h(m, len, i);
  return v;
}

bool length_matches(const LenRule& r, int len) {
  return (len >= r.min && len <= r.max) || len == r.alt1 || len == r.alt2;
}

bool pattern_matches(const char* p, const char* m, int len) {
  for (int i = 0; p[i]; ++i) {
    if (i >= len) return false;
    char c = m[i];
    switch (p[i]) {
      case '#':
        if (oxtel_hex_digit(c) < 0) return false;
        break;
      case '%':
        if (c < '0' || c > '2') return false;
        break;
      case '~':
        if (c != '0' && c != '1') return false;
        break;
      case '?':
        break;
      default:
        if (c != p[i]) return false;
    }
  }
  return true;
}

bool pipe_from(const char* m, int len, int from) {
  for (int i = from; i < len; ++i)
    if (m[i] == '|') return true;
  return false;
}

struct Texts {
  char buf[2][OXTEL_TEXT_BUFFER];
  int used = 0;
  const char* take(const char* text, int n) {
    char* b = buf[used < 2 ? used++ : 1];
    oxtel_unescape(b, sizeof buf[0], n > 0 ? text : "", static_cast<size_t>(n > 0 ? n : 0));
    if (n <= 0) b[0] = '\0';
    return b;
  }
};

void push(oxtel_args* a, int i, const char* s = nullptr) {
  if (a->n < static_cast<int>(sizeof a->a / sizeof a->a[0])) a->a[a->n++] = oxtel_arg{i, s};
}

// Reads "<n>" at *p and moves past it.
int number_at(const char** p) {
  char* end = nullptr;
  long v = strtol(*p, &end, 10);
  *p = end;
  return static_cast<int>(v);
}

void decode(const Row& row, const char* m, int len, Texts* texts, oxtel_args* args) {
  args->n = 0;
  const char* p = row.fields;
  while (*p) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    char kind = *p++;
    switch (kind) {
      case 'h':
      case 'H': {
        int from = number_at(&p), to = from;
        if (kind == 'H' && *p == '.') {
          ++p;
          to = number_at(&p);
        }
        int value = hex_number(m, len, from, to);
        if (*p == '=') {
          ++p;
          int fallback = number_at(&p);
          if (len <= to) value = fallback;
        }
        push(args, value);
        break;
      }
      case 'c': {
        int i = number_at(&p);
        push(args, i < len ? m[i] - '0' : 0);
        break;
      }
      case 'E': {
        int from = number_at(&p);
        push(args, from < len ? hex_number(m, len, from, len - 1) : 0);
        break;
      }
      case 't': {
        int from = number_at(&p);
        push(args, 0, texts->take(m + from, len - from));
        break;
      }
      case 'P': {
        int flags = hex_number(m, len, 2, 3);
        int bar = 5;
        while (bar < len && m[bar] != '|') ++bar;
        push(args, flags & 1);
        push(args, (flags >> 1) & 1);
        push(args, h(m, len, 4));
        push(args, 0, texts->take(m + 5, bar - 5));
        push(args, 0, texts->take(m + bar + 1, len - bar - 1));
        push(args, flags);
        break;
      }
    }
  }
}

// The empty-slot line: the row's format with its arguments.
std::string format_log(const Row& row, const oxtel_args& args) {
  std::string out;
  const char* order = row.log_order;
  int next = 0;
  for (const char* f = row.log; *f; ++f) {
    if (*f != '%') {
      out += *f;
      continue;
    }
    std::string conversion = "%";
    while (f[1] && !strchr("dXxcs", f[1])) conversion += *++f;
    if (!f[1]) break;
    char conv = *++f;
    conversion += conv;
    int idx = order ? (order[next] ? order[next] - '0' : -1) : next;
    ++next;
    if (idx < 0 || idx >= args.n) continue;
    const oxtel_arg& a = args.a[idx];
    char buf[OXTEL_TEXT_BUFFER + 64];
    if (conv == 's')
      snprintf(buf, sizeof buf, conversion.c_str(), a.s ? a.s : "");
    else if (conv == 'c')
      snprintf(buf, sizeof buf, conversion.c_str(), a.i + '0');
    else
      snprintf(buf, sizeof buf, conversion.c_str(), a.i);
    out += buf;
  }
  return out;
}

}  // namespace

int oxtel_cmd_parser_cb(const oxtel_ops* ops, oxtel_cmd_ctx* cmd, const char* msg, int len) {
  if (!msg || len < 0) return -22;
  for (const Row& row : kRows) {
    if (!length_matches(row.len, len) || !pattern_matches(row.pattern, msg, len)) continue;
    if (row.pipe_from_6 && !pipe_from(msg, len, 6)) continue;
    auto texts = std::make_unique<Texts>();
    oxtel_args args{};
    decode(row, msg, len, texts.get(), &args);
    if (ops && ops->slot[row.slot]) return ops->slot[row.slot](cmd, &args);
    log_level_msg(10, __FILE_NAME__, __LINE__, __func__, "%s", format_log(row, args).c_str());
    return 1;
  }
  log_level_msg(0, __FILE_NAME__, __LINE__, __func__, "Unrecognized sequence [%.*s]", len, msg);
  return -22;
}
