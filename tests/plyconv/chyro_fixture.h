// Chyro playlists written by the tests.
#pragma once
#include <string>

#include "chyro.h"
#include "plyconv_test_support.h"

// A schedule element: its attributes and children as text.
inline std::string chyro_schedule(const std::string& attrs, const std::string& children) {
  return "  <schedule " + attrs + ">\n" + children + "  </schedule>\n";
}

inline std::string chyro_playlist(const std::string& schedules, const std::string& version = "1.9",
                                  const std::string& doctype = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype + "<chyro_playlist version=\"" + version + "\">\n" +
         schedules + "</chyro_playlist>\n";
}

// Fixture K: one schedule with a program, DTMF, a category, a file and one
// graphics event.
inline std::string chyro_fixture_k(bool with_path = true) {
  return chyro_playlist(chyro_schedule(
      "id=\"42\" startmode=\"CLOCK\" startdate=\"1714521600\" starttime=\"900000\" type=\"media\" timescale=\"25\"",
      "    <program>News</program>\n"
      "    <DTMF>12</DTMF>\n"
      "    <category>COMMERCIAL</category>\n"
      "    <file>\n" +
          std::string(with_path ? "      <path>/ignored/</path>\n" : "") +
          "      <name>CLIP</name>\n"
          "      <timecode tcin=\"100\" tcout=\"200\" duration=\"100\"/>\n"
          "    </file>\n"
          "    <events>\n"
          "      <event starttime=\"150\" endtime=\"250\" template=\"LOWER\">\n"
          "        <text><line>A ; B</line></text>\n"
          "      </event>\n"
          "    </events>\n"));
}

// Runs one parse; the reader is set up by setup (flags and parameters).
struct ChyroRun {
  int result = 0;
  Lines out;
};

inline void chyro_on_event(vantrelbox_event* ev, void* user) { static_cast<Lines*>(user)->add(ev); }
inline void chyro_on_date(time_t t, void* user) { static_cast<Lines*>(user)->dates.push_back(t); }

template <class Setup>
ChyroRun chyro_run(const std::string& path, int flags, Setup&& setup) {
  ChyroRun run;
  chyro* ctx = nullptr;
  if (chyro_init(&ctx, flags) != 0) {
    run.result = -999;
    return run;
  }
  setup(ctx);
  run.result = chyro_parse(ctx, path.c_str(), &run.out, chyro_on_event, chyro_on_date);
  chyro_destroy(&ctx);
  return run;
}
