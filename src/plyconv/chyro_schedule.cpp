// The Chyro reader: one schedule element and its children.
#include <algorithm>
#include <climits>
#include <iterator>
#include <cstring>
#include <vector>

#include "chyro.h"
#include "chyro_reader.h"
#include "plyconv_event.h"
#include "plyconv_xml.h"
#include "tc_timecode.h"
#include "utf8.h"

namespace {

// Templates beyond this count in one events element are skipped.
constexpr size_t kMaxTemplates = 128;

std::string tc_text(int frames) { return tc_to_text(frames); }

// Frame counts come from the file as they stand: a sum of two is made
// wide and shown clamped to the int range, as the timecode texts are.
int frames_sum(long long a, long long b) {
  // The callers pass int values or an int less one, so the long long sum cannot overflow. A tcout
  // of INT_MIN with -1 added stays INT_MIN instead of wrapping to a large positive frame.
  long long v = a + b;
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

}  // namespace

// The pairs of one schedule, gathered in one list and given to the event
// at its end: the event's list is copied whole on every single add, which
// made a schedule of thousands of metadata children quadratic.
class ChyroPairs {
 public:
  void add(const std::string& key, const std::string& value) {
    // As the event's own add: an empty key or value adds nothing, both
    // are cut to their bounds on a character boundary.
    if (key.empty() || value.empty()) return;
    pairs_.push_back({key.substr(0, utf8_cut_len(key.data(), key.size(), VANTRELBOX_KEY_LEN)),
                      value.substr(0, utf8_cut_len(value.data(), value.size(), VANTRELBOX_VALUE_LEN))});
  }
  // Pairs already on the event stay in front and the gathered ones follow in document order. The
  // event's list is replaced once, and the moved-from strings are cleared so that a second call
  // adds nothing twice.
  void store(vantrelbox_event* ev) {
    vantrelbox_pair_list::list all = ev->pairs.items();
    all.insert(all.end(), std::make_move_iterator(pairs_.begin()), std::make_move_iterator(pairs_.end()));
    ev->pairs = vantrelbox_pair_list(std::move(all));
    pairs_.clear();
  }

 private:
  vantrelbox_pair_list::list pairs_;
};

// Children are handled in document order, and the order matters: file() extends the media id that
// a category may have set, and events() subtracts the mark in that file() has written. An events
// element before the file element therefore works with whatever mark in the event already holds.
void ChyroReader::schedule(const xmlNode* node, vantrelbox_event* ev) const {
  ChyroPairs pairs;
  std::string id;
  if (xml_attr(node, "id", id)) pairs.add("chyro_event_id", id);
  std::string starttime = xml_attr(node, "starttime");
  std::string startmode = xml_attr(node, "startmode");
  plyconv_set(ev->start_time, tc_text(plyconv_atoi(starttime)), VANTRELBOX_TC_LEN);
  // The comparison is exact and case-sensitive; every other text, a missing mode included, gives a
  // blank.
  ev->start_mode = startmode == "CLOCK" ? 'F' : startmode == "MANUAL" ? 'M' : ' ';
  if (print())
    g_chyro_log("\nfound: \n\tstarttime=[%s][%s]\n\tstartmode=[%s]\n", starttime.c_str(), ev->start_time.c_str(),
                startmode.c_str());

  xml_each_element(node, [&](const xmlNode* c) {
    if (xml_is(c, "program")) {
      plyconv_set(ev->title, xml_text(c), VANTRELBOX_TEXT_LEN);
      if (print()) g_chyro_log("\tprogram: [%s]\n", ev->title.c_str());
    } else if (xml_is(c, "DTMF")) {
      std::string dtmf = xml_text(c);
      if (print()) g_chyro_log("\tDTMF=: [%s]\n", dtmf.c_str());
      // This return leaves only the lambda for this child; the walk goes on with the next one.
      if (dtmf.empty()) return;
      if (dtmf.find('@') == std::string::npos) dtmf += "@" + std::to_string(dtmf_offset_);
      pairs.add("DTMF", dtmf);
    } else if (xml_is(c, "category")) {
      std::string category = xml_text(c);
      ev->event_type = categories_.type_of(category);
      // This replaces the whole media id. Before a file element it acts as a folder: category
      // "news" and name "a" give "/news", the append path, then "/a". After the file element it
      // discards what file() built.
      if (flags_ & CHYRO_CATEGORY_PATH) plyconv_set(ev->media_id, "/" + category, VANTRELBOX_TEXT_LEN);
      if (print()) g_chyro_log("\tcategory: [%s]\n", category.c_str());
    } else if (xml_is(c, "metadata")) {
      if (print()) g_chyro_log("\tmetadata\n");
      xml_each_element(c, [&](const xmlNode* m) {
        std::string text = xml_text(m);
        if (text.empty()) return;
        if (print()) g_chyro_log("\t\t[%s] => [%s]\n", xml_name(m), text.c_str());
        pairs.add(xml_name(m), text);
      });
    } else if (xml_is(c, "file")) {
      file(c, ev);
    } else if (xml_is(c, "events")) {
      events(c, ev, pairs);
    }
  });
  // The pairs reach the event only here, so nothing before this line may expect to find them in
  // ev->pairs.
  pairs.store(ev);
  if (aspect_) plyconv_set(ev->ar, *aspect_, VANTRELBOX_TC_LEN);
}

void ChyroReader::file(const xmlNode* node, vantrelbox_event* ev) const {
  if (print()) g_chyro_log("\tfile\n");
  xml_each_element(node, [&](const xmlNode* c) {
    if (xml_is(c, "name")) {
      std::string name = xml_text(c);
      if (print()) g_chyro_log("\t\tname=[%s]\n", name.c_str());
      // The name is appended here while a path is put in front below, so both orders of the two
      // elements give the same id as long as nothing is cut: path "/media" and name "a" make
      // "/media/a" either way.
      plyconv_set(ev->media_id, ev->media_id + append_path_ + "/" + name, VANTRELBOX_TEXT_LEN);
    } else if (xml_is(c, "path")) {
      if (flags_ & CHYRO_IGNORE_PATH) return;
      std::string path = xml_text(c);
      if (print()) g_chyro_log("\t\tpath=[%s]\n", path.c_str());
      plyconv_set(ev->media_id, path + ev->media_id, VANTRELBOX_TEXT_LEN);
    } else if (xml_is(c, "timecode")) {
      std::string a_in = xml_attr(c, "tcin"), a_out = xml_attr(c, "tcout"), a_dur = xml_attr(c, "duration");
      int tcin = plyconv_atoi(a_in), tcout = plyconv_atoi(a_out), dur = plyconv_atoi(a_dur);
      // CHYRO_TCOUT_CALC wins when both flags are set. With tcin 100 and duration 50 it gives 149,
      // whatever tcout says. Without either flag tcout is taken as the frame after the last one,
      // so 150 also gives 149. The duration is widened before the subtraction so that INT_MIN does
      // not overflow.
      int out = (flags_ & CHYRO_TCOUT_CALC)       ? frames_sum(tcin, static_cast<long long>(dur) - 1)
                : (flags_ & CHYRO_TCOUT_INCLUDED) ? tcout
                                                  : frames_sum(tcout, -1);
      // events() turns this text back into frames, so the timecode mode must not change between
      // the two calls.
      ev->mark_in = tc_text(tcin);
      ev->mark_out = tc_text(out);
      ev->duration = tc_text(dur);
      if (print()) {
        g_chyro_log("\t\ttcin=[%s](%d),tcout=[%s](%d),duration=[%s](%d)\n", a_in.c_str(), tcin, a_out.c_str(), tcout,
                    a_dur.c_str(), dur);
        g_chyro_log("\t\tmark_in=[%s], mark_out=[%s], duration=[%s]\n", ev->mark_in.c_str(), ev->mark_out.c_str(),
                    ev->duration.c_str());
      }
    }
  });
}

void ChyroReader::events(const xmlNode* node, vantrelbox_event* ev, ChyroPairs& pairs) const {
  if (print()) g_chyro_log("\tevents\n");
  // Holds the prefixed name of every accepted template, repeats included, and so serves both the
  // limit and the numbering. It is local to one events element: in the next one both start from
  // zero again.
  std::vector<std::string> seen;
  xml_each_element(node, [&](const xmlNode* e) {
    if (!xml_is(e, "event")) return;
    std::string tmpl;
    if (!xml_attr(e, "template", tmpl) || tmpl.empty() || seen.size() >= kMaxTemplates) return;
    // The times of the graphics are stored relative to the clip's mark in: with mark in at frame
    // 100, a starttime of 150 becomes "50" and one of 80 becomes "-20".
    int in_frame = ev->mark_in.empty() ? 0 : tc_text_to_frames(ev->mark_in.c_str());
    std::string t = append_tmpl_ + tmpl;
    plyconv_append(ev->assets, "+" + t, VANTRELBOX_TEXT_LEN);
    // Counted before the name is pushed, so the first use of a template gets 0. A second "LOGO"
    // gives the keys "in@LOGO#1" and "out@LOGO#1", which keeps its values apart from those of the
    // first.
    int n = static_cast<int>(std::count(seen.begin(), seen.end(), t));
    seen.push_back(t);
    std::string suffix = "@" + t + "#" + std::to_string(n);
    std::string a_start = xml_attr(e, "starttime"), a_end = xml_attr(e, "endtime");
    // Widened before the subtraction, since the difference of two ints may not fit an int.
    std::string in = std::to_string(static_cast<long long>(plyconv_atoi(a_start)) - in_frame);
    std::string out = std::to_string(static_cast<long long>(plyconv_atoi(a_end)) - in_frame);
    if (print()) {
      g_chyro_log("\t\ttemplate=[%s]\n", t.c_str());
      g_chyro_log("\t\tmetadatas:\n");
      g_chyro_log("\t\t\t[in@%s#%d] => [%s(%s)]\n", t.c_str(), n, in.c_str(), a_start.c_str());
      g_chyro_log("\t\t\t[out@%s#%d] => [%s(%s)]\n", t.c_str(), n, out.c_str(), a_end.c_str());
    }
    pairs.add("in" + suffix, in);
    pairs.add("out" + suffix, out);
    xml_each_element(e, [&](const xmlNode* text) {
      if (!xml_is(text, "text")) return;
      xml_each_element(text, [&](const xmlNode* line) {
        if (!xml_is(line, "line")) return;
        std::string id = xml_attr(line, "id");
        std::string key = id.empty() ? "default" : id;
        std::string value = xml_text(line);
        if (print()) g_chyro_log("\t\t\t[%s@%s#%d] => [%s]\n", key.c_str(), t.c_str(), n, value.c_str());
        pairs.add(key + suffix, value);
        // Only a line without an id is split, and its whole text has already been stored under
        // "default". Past this point the separator is not empty, which the loop below needs to
        // move forward.
        if (!id.empty() || value.empty() || separator_.empty()) return;
        // The pieces between separators, up to the last one that holds text.
        std::vector<std::string> pieces;
        // With separator "|", the text "A||B|" gives "A", "", "B" and "". The last piece is
        // dropped below as it holds no text.
        for (size_t at = 0;;) {
          size_t hit = value.find(separator_, at);
          pieces.push_back(value.substr(at, hit == std::string::npos ? std::string::npos : hit - at));
          if (hit == std::string::npos) break;
          at = hit + separator_.size();
        }
        while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
        // The index is the piece's position, not a count of stored pairs: add() drops the empty
        // middle piece of "A||B", so "default_0" and "default_2" exist and "default_1" does not.
        for (size_t i = 0; i < pieces.size(); ++i) {
          std::string k = key + "_" + std::to_string(i) + suffix;
          if (print()) g_chyro_log("\t\t\t[%s] => [%s]\n", k.c_str(), pieces[i].c_str());
          pairs.add(k, pieces[i]);
        }
      });
    });
  });
}
