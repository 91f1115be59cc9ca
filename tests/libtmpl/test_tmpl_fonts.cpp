// Font listings against fontconfig's own tool, and concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "fileio.h"
#include "libtmpl_support.h"
#include "tmpl_fonts.h"
#include "xr.h"

namespace {

// Compares the library's fontconfig listing with the output of fc-list, checks the form and order
// of the Pango listing, then runs both kinds from many threads. Each listing fills a vector or an
// XML-RPC array and returns the number of fonts. The fontconfig calls share this directory prefix,
// and fonts outside it are dropped from the expected list.
constexpr const char* kFonts = "/usr/share/fonts/truetype/dejavu";

// Pairs order by family and then style, so two listings compare equal whatever order they came in.
// Repeats are kept, so a font listed twice on one side only makes a difference.
std::vector<std::pair<std::string, std::string>> sorted(std::vector<vantrel_font> fonts) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const vantrel_font& f : fonts) out.emplace_back(f.family, f.style);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TmplFonts, FontconfigListEqualsFcListBelowThePrefix) {
  TempDir tmp;
  std::string out = tmp / "fc-list.txt";
  char* argv[] = {const_cast<char*>("fc-list"), const_cast<char*>("--format"),
                  const_cast<char*>("%{file}\t%{family[0]}\t%{style[0]}\n"), nullptr};
  pid_t child = 0;
  ASSERT_EQ(utils_spawn_wait("/usr/bin/fc-list", &child, argv, nullptr, out.c_str(), nullptr), 0);
  std::vector<vantrel_font> want;
  utils_for_each_line(out, [&](const std::string& line) {
    size_t a = line.find('\t');
    // If the first tab is missing, a + 1 wraps to 0 and the search is still valid; the check below
    // then drops the line.
    size_t b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) return true;
    if (line.compare(0, strlen(kFonts), kFonts) != 0) return true;
    std::string family = line.substr(a + 1, b - a - 1);
    std::string style = line.substr(b + 1);
    if (!family.empty() && !style.empty()) want.push_back({family, style});
    return true;
  });
  // Without this, two empty lists would compare equal and the test would prove nothing.
  ASSERT_FALSE(want.empty()) << "fonts-dejavu-core is not installed";

  std::vector<vantrel_font> got;
  int n = tmpl_fonts_fontconfig(kFonts, &got);
  EXPECT_EQ(n, static_cast<int>(got.size()));
  EXPECT_EQ(sorted(got), sorted(want));

  got.clear();
  EXPECT_EQ(tmpl_fonts_fontconfig("/nowhere/", &got), 0);

  XrEnv env;
  XrValue arr(xmlrpc_array_new(env.get()));
  EXPECT_EQ(xmlrpc_template_fonts(env.get(), kFonts, arr.get()), static_cast<int>(want.size()));
  ASSERT_EQ(xmlrpc_array_size(env.get(), arr.get()), static_cast<int>(want.size()));
  xmlrpc_value* row = nullptr;
  xmlrpc_array_read_item(env.get(), arr.get(), 0, &row);
  // Reading an array item gives a new reference, which this holder drops at the end.
  XrValue held(row);
  XrStr family, style;
  xmlrpc_decompose_value(env.get(), row, "{s:s,s:s,*}", "family", family.out(), "style", style.out());
  EXPECT_FALSE(env.failed()) << env.text();
  EXPECT_FALSE(family.str().empty());
}

TEST(TmplFonts, PangoFacesInFamilyByteOrder) {
  std::vector<vantrel_font> faces;
  int n = tmpl_fonts_pango(&faces);
  ASSERT_GE(n, 1);
  EXPECT_EQ(n, static_cast<int>(faces.size()));
  std::regex style("^\\d+/\\d+/\\d+$");
  for (size_t i = 0; i < faces.size(); i++) {
    EXPECT_TRUE(std::regex_match(faces[i].style, style)) << faces[i].style;
    // strcmp compares bytes, not locale order, and equal neighbours are allowed because one family
    // can have several faces.
    if (i > 0) {
      EXPECT_LE(strcmp(faces[i - 1].family.c_str(), faces[i].family.c_str()), 0);
    }
  }
  // DejaVu Sans Bold: normal style (0), bold weight (700), normal stretch (4).
  bool bold = std::any_of(faces.begin(), faces.end(),
                          [](const vantrel_font& f) { return f.family == "DejaVu Sans" && f.style == "0/700/4"; });
  EXPECT_TRUE(bold);
}

TEST(TmplFonts, ConcurrentListingsOfBothKinds) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element without a lock and the
  // storage never moves.
  std::vector<int> results(50, -1);
  for (int i = 0; i < 50; i++) {
    // The index is captured by value because the loop changes it while threads are running. Odd
    // ones list through fontconfig and even ones through Pango, 25 of each.
    threads.emplace_back([i, &results] {
      XrEnv env;
      XrValue arr(xmlrpc_array_new(env.get()));
      results[static_cast<size_t>(i)] =
          i % 2 ? xmlrpc_template_fonts(env.get(), kFonts, arr.get()) : fonts_pango_list(env.get(), arr.get());
    });
  }
  // All threads must be done before the results are read and the font state is released.
  for (std::thread& t : threads) t.join();
  for (int r : results) EXPECT_GE(r, 1);
  // Released once at the end, as the service does at exit; a later listing
  // sets fontconfig up again.
  tmpl_fonts_release();
  std::vector<vantrel_font> again;
  EXPECT_GE(tmpl_fonts_fontconfig(kFonts, &again), 1);
}

}  // namespace
