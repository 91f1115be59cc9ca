// The second CSV form: TAB-separated, 17 columns found by their header
// names, the file in UTF-8 or in ISO-8859-1.
#include <iconv.h>
#include <strings.h>

#include <array>
#include <functional>
#include <memory>
#include <cerrno>
#include <new>

#include "oxacvs.h"
#include "oxacvs_table.h"
#include "plyconv_event.h"
#include "utf8.h"

namespace {

PlyconvLog g_log;
constexpr size_t kColumns = 17;

// The values index kNames and Values, not the file's columns, so their order must match kNames
// entry by entry. The place of each column in the file is found at run time and kept in pos.
enum Col {
  kIndex, kChrono, kStart, kEnd, kTypeOeuvre, kSupport, kTitreOeuvre, kTitreSegment, kProgramme, kEpisode,
  kTcIn, kTcOut, kDiffusion, kOrdre, kDuree, kSegment, kPlacement
};
// The names are UTF-8 and must equal the header cell byte for byte. Some literals are split after
// an escape because a hex escape takes in every hex digit that follows: unsplit, the "b" of "but"
// would become part of "\xa9".
const char* const kNames[kColumns] = {
    "Index",      "Chrono",       "Heure d\xc3\xa9" "but", "Heure fin",    "Type oeuvre",  "N\xc2\xb0 support",
    "Titre oeuvre", "Titre segment", "N\xc2\xb0 programme", "N\xc2\xb0 Episode", "TC IN",     "TC OUT",
    "Diffusion Id", "N\xc2\xb0 ordre", "Dur\xc3\xa9" "e",    "N\xc2\xb0 Segment", "Placement"};

// The meta pairs, in the order they are added: column and key.
const std::pair<Col, const char*> kPairs[] = {
    {kTypeOeuvre, "Type_oeuvre"}, {kSupport, "N_support"},     {kTitreOeuvre, "Titre_oeuvre"},
    {kTitreSegment, "Titre_segment"}, {kProgramme, "N_programme"}, {kEpisode, "N_Episode"},
    {kDiffusion, "Diffusion_Id"}, {kOrdre, "N_ordre"},         {kSegment, "N_Segment"},
    {kPlacement, "Placement"}};

// Owns one iconv descriptor for as long as it lives. Copying is disabled because two owners would
// close the same descriptor twice.
class Latin1 {
 public:
  Latin1() : cd_(iconv_open("UTF-8", "ISO-8859-1")) {}
  ~Latin1() {
    if (ok()) iconv_close(cd_);
  }
  Latin1(const Latin1&) = delete;
  Latin1& operator=(const Latin1&) = delete;
  // iconv_open() reports failure as the value -1, not as null. It must be checked before
  // conv_str() is used.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The whole text converted (no length cut); on a conversion error the
  // part converted so far.
  std::string conv_str(const std::string& in) {
    // An ISO-8859-1 byte becomes at most two UTF-8 bytes, so twice the input length is enough: the
    // one byte 0xE9 becomes 0xC3 0xA9. The extra 4 keep the buffer from being empty.
    std::string out(in.size() * 2 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t src_left = in.size();
    char* dst = out.data();
    size_t dst_left = out.size();
    // Puts the descriptor back to its initial state, since the same one serves every cell of the
    // file.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    while (src_left > 0) {
      if (iconv(cd_, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) {
        // iconv() has already moved src past what it converted, so only the output side is set up
        // again. dst is computed anew because resize() may move the buffer.
        size_t used = out.size() - dst_left;
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dst_left = out.size() - used;
        continue;
      }
      g_log("%s:%d: iconv() failed, errno=%d", "conv_str", __LINE__, errno);
      break;
    }
    // Cuts off the unused zero bytes, which would otherwise stay part of the string.
    out.resize(out.size() - dst_left);
    return out;
  }

 private:
  iconv_t cd_;
};

char start_mode(const std::string& s) {
  if (!strcasecmp(s.c_str(), "Start ByClock")) return 'F';
  if (!strcasecmp(s.c_str(), "Start Manual")) return 'M';
  return ' ';
}

// Decides the encoding of the whole file from its header row. In ISO-8859-1 the accented e is 0xE9
// and the degree sign 0xB0, and both occur in the expected names. "Dur\xe9" followed by "e" is not
// valid UTF-8, so such a header passes the first test and is then found by its 0xE9.
bool latin1_header(const CsvRow& header) {
  bool valid = true;
  for (const std::string& cell : header.cells) valid = valid && utf8_valid(cell.data(), cell.size());
  if (valid) return false;  // a UTF-8 "N°" holds 0xB0 too: never converted twice
  for (const std::string& cell : header.cells)
    if (cell.find('\xe9') != std::string::npos || cell.find('\xb0') != std::string::npos) return true;
  return false;
}

// The row's cells by column, converted when the file is ISO-8859-1; empty
// for a column the header lacks.
using Values = std::array<std::string, kColumns>;

// The times are copied as text without any frame arithmetic, so this form sets no timecode mode.
void fill(const Values& v, vantrelbox_event* ev) {
  ev->start_mode = start_mode(v[kChrono]);
  plyconv_set(ev->start_time, v[kStart], VANTRELBOX_TC_LEN);
  plyconv_set(ev->mark_in, v[kTcIn], VANTRELBOX_TC_LEN);
  plyconv_set(ev->duration, v[kDuree], VANTRELBOX_TC_LEN);
  // Empty cells, and columns that the header lacks, add no pair.
  for (const auto& [col, key] : kPairs)
    if (!v[col].empty()) vantrelbox_event_add_pair(&ev, key, v[col].c_str());
  // The separator is written even when a part is empty: a segment title "Part 1" alone gives "Part
  // 1 / ".
  plyconv_set(ev->title, v[kTitreSegment] + " / " + v[kTitreOeuvre], VANTRELBOX_TEXT_LEN);
  plyconv_set(ev->media_id, "/" + v[kSupport] + "#", VANTRELBOX_TEXT_LEN);
  ev->ar = "*";
}

int parse(const char* path, const std::function<void(vantrelbox_event*)>& fn) {
  CsvRows rows;
  int r = csv_load(g_log, "oxacvs2_parse", path, '\t', kColumns, rows);
  if (r < 0) return r;
  // Stays null for a file taken as UTF-8; the cells are then used as they are.
  std::unique_ptr<Latin1> conv;
  std::array<int, kColumns> pos;
  // -1 marks a column not found in the header, for which the cell lambda returns an empty text.
  pos.fill(-1);
  bool have_header = false;
  auto cell = [&](const CsvRow& row, int col) -> std::string {
    int p = pos[static_cast<size_t>(col)];
    if (p < 0) return {};
    const std::string& c = row[static_cast<size_t>(p)];
    return conv ? conv->conv_str(c) : c;
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const CsvRow& row = rows[i];
    // The count must match exactly, which also keeps every position in pos valid for the row. The
    // check applies to the header too: if the first row fails it, have_header stays false and no
    // event is made.
    if (row.size() != kColumns) {
      g_log("%s:%d incompatible columns number, specified %d, expected %d", "oxacvs2_parse", __LINE__,
            static_cast<int>(row.size()), static_cast<int>(kColumns));
      g_log("%s:%d Index=[%s]", "oxacvs2_parse", __LINE__, row.empty() ? "" : row[0].c_str());
      continue;
    }
    if (i == 0) {
      if (latin1_header(row)) {
        conv = std::make_unique<Latin1>();
        if (!conv->ok()) {
          g_log("%s:%d: iconv() failed, errno=%d", "conv_str", __LINE__, errno);
          // Without a converter the raw cells are compared, so the accented names do not match and
          // are logged as not found, while plain ones such as "TC IN" still work.
          conv.reset();
        } else {
          g_log("%s:%d found characters that belongs to 'ISO_8859-1'", "oxacvs2_parse", __LINE__);
        }
      }
      for (size_t k = 0; k < kColumns; ++k) {
        // The inner loop ends at the first match, so of two columns with the same name the left
        // one is used. A missing column is only logged and the rows are still read.
        for (size_t c = 0; c < row.cells.size() && pos[k] < 0; ++c)
          if ((conv ? conv->conv_str(row[c]) : row[c]) == kNames[k]) pos[k] = static_cast<int>(c);
        if (pos[k] < 0) g_log("%s:%d Unable to find column [%s]", "oxacvs2_parse", __LINE__, kNames[k]);
      }
      have_header = true;
      continue;
    }
    // Without a header no column has a position: nothing can be read.
    if (!have_header) continue;
    Values v;
    for (size_t k = 0; k < kColumns; ++k) v[k] = cell(row, static_cast<int>(k));
    // A row of zero duration gives no event. An empty duration is not equal to this text and
    // passes.
    if (v[kDuree] == "00:00:00:00") continue;
    PlyconvEvent ev = plyconv_event_new();
    fill(v, ev.get());
    fn(ev.get());
  }
  return 0;
}

}  // namespace

// All parse state is local to parse(), so one context can be used for several files in turn.
struct oxacvs2 {};

int oxacvs2_new(oxacvs2** out) {
  if (!out) return -EINVAL;
  *out = new (std::nothrow) oxacvs2();
  return *out ? 0 : -ENOMEM;
}

int oxacvs2_destroy(oxacvs2** ctx) {
  if (!ctx || !*ctx) return -EINVAL;
  delete *ctx;
  *ctx = nullptr;
  return 0;
}

int oxacvs2_parse(oxacvs2* ctx, const char* path, void* user, oxacvs2_event_cb cb) {
  if (!ctx) return -EINVAL;
  // Catches allocation failures from the rows, the conversion and the callback alike; events
  // already passed on are not taken back.
  try {
    return parse(path, [&](vantrelbox_event* ev) {
      if (cb) cb(ctx, ev, user);
    });
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

void oxacvs2_set_log_hook(plyconv_log_hook hook) { g_log.set(hook); }
