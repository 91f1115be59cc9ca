// Clip building through the library stub: look-ups on the wire, the
// producer's properties and filters, overlays, audio maps, templates and
// the proxy hint lines.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "core_clip.h"
#include "core_lock.h"
#include "proxy_hint.h"
#include "test_clip_fixture.h"

namespace {

// Finds the first filter of that service, in the order of attachment. When none is found, index is
// left untouched, which is why callers start it at -1.
mlt_filter find_filter(mlt_producer p, const char* service, int* index = nullptr) {
  mlt_service s = MLT_PRODUCER_SERVICE(p);
  for (int i = 0; i < mlt_service_filter_count(s); ++i) {
    mlt_filter f = mlt_service_filter(s, i);
    const char* name = mlt_properties_get(MLT_FILTER_PROPERTIES(f), "mlt_service");
    if (name && strcmp(name, service) == 0) {
      if (index) *index = i;
      return f;
    }
  }
  return nullptr;
}

TEST_F(ClipTest, ClipIsResolvedByTheLibraryAndCarriesItsProperties) {
  lib_->add_item("clip", test_clip_100(), "10:00:00:00");
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  // Taken after the cue, so that the difference below counts the insertion alone.
  int gen = ctx_->generation;
  ASSERT_EQ(0, core_playlist_append2(ctx_, clip("clip", 0, 50, "ck")));
  EXPECT_EQ(gen + 1, ctx_->generation);

  auto item = lib_->calls_of("VantrelLib.LibBasenameItem");
  ASSERT_EQ(1u, item.size());
  // One string parameter: the engine asks for the clip by name and sends no extension.
  EXPECT_EQ("(s)", item[0].types);
  EXPECT_EQ("clip", LibStub::first_string(item[0]));
  auto calls = lib_->rpc().calls();
  // The path is asked for first and the item's data last; other calls may come between the two.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ("VantrelLib.LibBasenameItem", calls[0].method);
  EXPECT_EQ("VantrelLib.LibMetaItem", calls.back().method);
  EXPECT_EQ("clip", LibStub::first_string(calls.back()));

  mlt_producer p = entry_producer(0);
  ASSERT_NE(nullptr, p);
  mlt_properties props = MLT_PRODUCER_PROPERTIES(p);
  EXPECT_STREQ("10:00:00:00", mlt_properties_get(props, "__TIMECODE"));
  EXPECT_STREQ("clip", mlt_properties_get(props, "object"));
  EXPECT_STREQ("ck", mlt_properties_get(props, "cookie"));
  EXPECT_STREQ("ck", mlt_properties_get(props, "meta.attr.vantrel.cookie"));
  EXPECT_STREQ("all", mlt_properties_get(props, "audio_index"));
  int pad_index = -1;
  mlt_filter pad = find_filter(p, "vantrel_audio_pad", &pad_index);
  ASSERT_NE(nullptr, pad);
  // Index 0 means that the pad runs before any other filter on the producer.
  EXPECT_EQ(0, pad_index);
  EXPECT_EQ(2, mlt_properties_get_int(MLT_FILTER_PROPERTIES(pad), "native_channels"));
}

TEST_F(ClipTest, LibraryFailuresAreReportedOrSkipped) {
  lib_->add_item("clip", test_clip_100());
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  int gen = ctx_->generation;
  // Unknown name: the library's -2, nothing inserted.
  EXPECT_EQ(-2, core_playlist_append2(ctx_, clip("nothing", 0, 10)));
  EXPECT_EQ(gen, ctx_->generation);
  EXPECT_TRUE(wait_log("core_playlist_item_new: vantrel_lib_basename_item failed, name=[nothing]"));
  // A failed item look-up only loses the timecode.
  lib_->fail("VantrelLib.LibMetaItem", -5);
  // The clip is still inserted, just without its timecode, and the library's own result has to
  // reach the log.
  ASSERT_EQ(0, core_playlist_append2(ctx_, clip("clip", 0, 10)));
  EXPECT_EQ(nullptr, mlt_properties_get(MLT_PRODUCER_PROPERTIES(entry_producer(0)), "__TIMECODE"));
  EXPECT_TRUE(wait_log("core_playlist_item_new: vantrel_lib_meta_item(clip) failed, r=-5"));
  // The library is gone: the client's error.
  ctx_->lib_url = "http://127.0.0.1:1/RPC2";
  // The stub still knows the clip, so the changed address alone makes this fail. The -14 tells a
  // library out of reach from one that answers with an error such as -2.
  EXPECT_EQ(-14, core_playlist_append2(ctx_, clip("clip", 0, 10)));
}

// RGB of one pixel of the producer's frame at position pos.
std::vector<uint8_t> pixel(mlt_producer p, int pos, int x, int y) {
  // The frame is taken from wherever the producer stands, so it is moved first. Without a frame or
  // an image the result is empty, so check the size before indexing it.
  mlt_producer_seek(p, pos);
  mlt_frame frame = nullptr;
  mlt_service_get_frame(MLT_PRODUCER_SERVICE(p), &frame, 0);
  if (!frame) return {};
  mlt_image_format fmt = mlt_image_rgb;
  int w = 720, h = 576;
  uint8_t* image = nullptr;
  std::vector<uint8_t> rgb;
  // w and h go in as a wish and come back as the real size, which is why the pixel is checked
  // against them and the row offset uses the returned w.
  if (mlt_frame_get_image(frame, &image, &fmt, &w, &h, 0) == 0 && image && x < w && y < h) {
    // Three bytes per pixel, row after row: x 360, y 288 at a width of 720 starts at byte (288 *
    // 720 + 360) * 3 = 623160.
    uint8_t* px = image + (static_cast<size_t>(y) * w + x) * 3;
    rgb.assign(px, px + 3);
  }
  // The image belongs to the frame, so the three bytes are copied out before the frame is closed.
  mlt_frame_close(frame);
  return rgb;
}

TEST_F(ClipTest, OverlayIsCompositedWhereAsked) {
  ASSERT_FALSE(test_overlay_png().empty());
  // The ampersand is special in XML. A clip with one in its name and path has to show the overlay
  // just like the plain clip does.
  std::string amp = dir_ + "/a&b.mxf";
  ASSERT_EQ(0, run_program({"cp", test_clip_100(), amp}));
  lib_->add_item("clip", test_clip_100());
  lib_->add_item("a&b", amp);
  lib_->add_overlay("logo", test_overlay_png());
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  int gen = ctx_->generation;

  // The first letter places the overlay across, the second down: XM fails on the first, CX on the
  // second, and the last two are too short. Each must be refused with the playlist's generation
  // unchanged.
  for (const char* bad : {"XM", "CX", "", "C"}) {
    vantrel_io_clip_t c = clip("clip", 0, 10);
    c.overlay_name = "logo";
    c.overlay_pos = bad;
    EXPECT_EQ(-22, core_playlist_append2(ctx_, c)) << bad;
  }
  EXPECT_EQ(gen, ctx_->generation);
  EXPECT_TRUE(wait_log("core_playlist_item_new: wrong halign overlay_pos [XM]"));
  EXPECT_TRUE(wait_log("core_playlist_item_new: wrong valign overlay_pos [CX]"));

  // Builds a producer without putting it into the playlist, so the test owns it and closes it at
  // the end. The check is an EXPECT because a lambda that returns a value can't hold an ASSERT; a
  // producer that wasn't built is caught by the ASSERT_TRUE after the builds.
  auto build = [&](const std::string& name, const std::string& overlay, const std::string& pos) {
    vantrel_io_clip_t c = clip(name, 0, 10);
    c.overlay_name = overlay;
    c.overlay_pos = pos;
    mlt_producer p = nullptr;
    EXPECT_EQ(0, core_playlist_item_new(ctx_, c, &p)) << name << " " << overlay;
    return p;
  };
  mlt_producer plain = build("clip", "", "");
  mlt_producer unknown = build("clip", "nologo", "CM");  // plays without
  mlt_producer centred = build("clip", "logo", "CM");
  mlt_producer escaped = build("a&b", "logo", "CM");
  ASSERT_TRUE(plain && unknown && centred && escaped);
  EXPECT_EQ(nullptr, find_filter(unknown, "nothing"));
  EXPECT_EQ(pixel(plain, 5, 360, 288), pixel(unknown, 5, 360, 288));
  std::vector<uint8_t> red_ish;
  for (mlt_producer p : {centred, escaped}) {
    // The middle of a 720x576 picture. Much red and little green there means the overlay is on
    // top; the two corners must match the clip without overlay, so it was neither stretched nor
    // moved.
    std::vector<uint8_t> c = pixel(p, 5, 360, 288);
    ASSERT_EQ(3u, c.size());
    EXPECT_GT(c[0], 200) << "centre";
    EXPECT_LT(c[1], 60);
    EXPECT_NE(pixel(plain, 5, 360, 288), c);
    EXPECT_EQ(pixel(plain, 5, 20, 20), pixel(p, 5, 20, 20)) << "corner";
    EXPECT_EQ(pixel(plain, 5, 700, 560), pixel(p, 5, 700, 560)) << "corner";
  }
  for (mlt_producer p : {plain, unknown, centred, escaped}) mlt_producer_close(p);
  // Nothing of the overlay is left behind in /tmp.
  std::string pattern = "Vantrel-" + std::to_string(getpid()) + "-";
  // Looked at after the producers are closed. The prefix holds this process's id, so files of
  // tests running beside it don't count.
  DIR* d = opendir("/tmp");
  ASSERT_NE(nullptr, d);
  while (dirent* e = readdir(d)) EXPECT_EQ(0u, std::string(e->d_name).rfind(pattern, 0) == 0 ? 1u : 0u) << e->d_name;
  closedir(d);
}

// The average luma of rows [y, y + h) of every frame of a file.
std::vector<double> rows_yavg(const std::string& path, int y, int h) {
  std::string out;
  // For y 32 and h 32 the filter is crop=720:32:0:32, and ffprobe prints one value per frame. The
  // path stands in the filter graph as it is, so it must hold no character with a meaning there,
  // such as a comma or a colon.
  run_program({"ffprobe", "-v", "error", "-f", "lavfi", "-i",
               "movie=" + path + ",crop=720:" + std::to_string(h) + ":0:" + std::to_string(y) + ",signalstats",
               "-show_entries", "frame_tags=lavfi.signalstats.YAVG", "-of", "csv=p=0"},
              &out);
  std::vector<double> v;
  std::stringstream ss(out);
  for (std::string line; std::getline(ss, line);)
    if (!line.empty()) v.push_back(std::atof(line.c_str()));
  return v;
}

// An IMX clip (720x608: 32 lines of blanking above the picture, white
// here) plays at 576 lines without them, on the card (packed 4:2:2) and
// through a file encoder that takes 4:2:0; a 720x576 clip keeps its top
// lines. (The decoder gives the clip's white as luma 221, hence the range.)
TEST_F(ClipTest, ImxBlankingLinesAreCroppedFromClips) {
  // Both clips have 32 white lines on top of black. At 608 lines they must be gone, leaving black
  // (luma about 16) in output rows 0-31; at 576 they belong to the picture and must stay white.
  const struct {
    const char* name;
    int height;
    double top_min, top_max;  // luma of output rows 0-31
  } cases[] = {{"imx", 608, 13.0, 19.0}, {"sd", 576, 210.0, 236.0}};
  // The 720x608 clip first: in a process whose engine was released and
  // started again, MLT 7.12 decodes such a clip to a garbled picture (seen
  // with or without the crop); ctest runs each test in its own process.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string src = dir_ + "/" + k.name + ".mxf";
    ASSERT_EQ(0, run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "color=black:s=720x" + std::to_string(k.height) +
                                  ":r=25:d=2,drawbox=x=0:y=0:w=720:h=32:color=white:t=fill",
                              "-c:v", "mpeg2video", "-pix_fmt", "yuv422p", "-q:v", "2", src}));
    lib_->add_item(k.name, src);

    // The card: testdeck's top luma band, rows 0-143 of 576.
    const std::string deck = dir_ + "/" + k.name + ".jsonl";
    ctx_->video_device = "testdeck:" + deck;
    ASSERT_EQ(0, core_cue_play(ctx_, 0));
    ASSERT_EQ(0, core_playlist_append2(ctx_, clip(k.name, 0, 25)));
    ASSERT_EQ(0, core_play(ctx_, 1.0));
    ASSERT_TRUE(wait_position(20, 30000));
    ASSERT_EQ(0, core_stop(ctx_));
    int seen = 0;
    const std::regex band0("\"luma\":\\[([0-9.]+),");
    for (const std::string& line : deck_lines(deck)) {
      std::smatch m;
      // Idle frames are recorded too; a line counts if it names this clip and carries luma values.
      if (line.find(std::string("\"object\":\"") + k.name + "\"") == std::string::npos ||
          !std::regex_search(line, m, band0))
        continue;
      const double band = std::atof(m[1].str().c_str());
      // The band averages 144 rows: the top 32 and 112 black ones at 15 to 17. That allows (32 *
      // 13 + 112 * 15) / 144 = 14.6 up to 17.4 for the cropped clip, and 58.3 up to 65.7 for the
      // one that keeps its white lines.
      EXPECT_GE(band, (32 * k.top_min + 112 * 15.0) / 144) << line;
      EXPECT_LE(band, (32 * k.top_max + 112 * 17.0) / 144) << line;
      seen++;
    }
    // Without this the checks above would pass on a recording in which no line matched.
    EXPECT_GT(seen, 5);

    // A 4:2:0 file, rows 0-31 and 32-63 by signalstats.
    const std::string out = dir_ + "/" + k.name + "_out.mxf";
    ctx_->video_device = "avformat:" + out;
    ctx_->playback_threads = 1;
    ASSERT_EQ(0, core_cue_play(ctx_, 0));
    ASSERT_EQ(0, core_playlist_append2(ctx_, clip(k.name, 0, 25)));
    play_to_file(out, 25);
    std::string probe;
    run_program({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=height,pix_fmt", "-of",
                 "csv=p=0", out},
                &probe);
    EXPECT_EQ(0u, probe.rfind("576,yuv420p", 0)) << probe;
    std::vector<double> top = rows_yavg(out, 0, 32), below = rows_yavg(out, 32, 32);
    // The file goes on through stills: the idle picture (black) of the
    // empty playlist may come before the clip.
    size_t idle = 0;
    // Skips leading frames that are black and can't be the clip's. For sd, black at 16 lies
    // outside 210-236 and is skipped. For imx it lies within 13-19, so the loop stops at once; an
    // idle frame then passes the checks as the clip's own would.
    while (idle < top.size() && idle < below.size() && (top[idle] < k.top_min || top[idle] > k.top_max) &&
           std::abs(top[idle] - 16.0) < 4.0)
      ++idle;
    // Both lists lose the same frames, so an index still means the same frame in each.
    top.erase(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(idle));
    below.erase(below.begin(), below.begin() + static_cast<std::ptrdiff_t>(std::min(idle, below.size())));
    ASSERT_GE(top.size(), 20u);
    for (double v : top) {
      EXPECT_GE(v, k.top_min);
      EXPECT_LE(v, k.top_max);
    }
    // Black in both cases: below the white lines for sd, and plain picture for imx.
    for (double v : below) EXPECT_NEAR(16.0, v, 4.0);
  }
}

TEST_F(ClipTest, AudioMapSetsOneChannelPerCharacter) {
  lib_->add_item("clip", test_clip_100());
  ASSERT_EQ(0, core_cue_play(ctx_, 0));
  struct Case {
    const char* amap;
    std::vector<int> expect;  // one per output channel set
  };
  // Character i sets property i to the source channel it names: "10" gives 0=1 and 1=0, and A
  // stands for 10. The second map has nine characters, and the ninth must be ignored, since there
  // are eight output channels.
  for (const Case& c : {Case{"10", {1, 0}}, Case{"765432107", {7, 6, 5, 4, 3, 2, 1, 0}}, Case{"A", {10}}}) {
    vantrel_io_clip_t cl = clip("clip", 0, 10);
    cl.amap = c.amap;
    mlt_producer p = nullptr;
    ASSERT_EQ(0, core_playlist_item_new(ctx_, cl, &p));
    int map_index = -1, pad_index = -1;
    mlt_filter map = find_filter(p, "audiomap", &map_index);
    ASSERT_NE(nullptr, map) << c.amap;
    find_filter(p, "vantrel_audio_pad", &pad_index);
    EXPECT_EQ(0, pad_index);
    // The map comes right after the pad, so it picks from the channels that the pad has laid out.
    EXPECT_EQ(1, map_index);
    mlt_properties fp = MLT_FILTER_PROPERTIES(map);
    for (size_t i = 0; i < c.expect.size(); ++i) {
      EXPECT_EQ(c.expect[i], mlt_properties_get_int(fp, std::to_string(i).c_str())) << c.amap << " " << i;
    }
    // Properties past the end of the map must be missing altogether, not 0, which would name the
    // first source channel. For "10" these are 2 to 8.
    for (size_t i = c.expect.size(); i <= 8; ++i) {
      EXPECT_EQ(nullptr, mlt_properties_get(fp, std::to_string(i).c_str())) << c.amap << " " << i;
    }
    mlt_producer_close(p);
  }
  vantrel_io_clip_t none = clip("clip", 0, 10);
  mlt_producer p = nullptr;
  // An empty map attaches no filter at all, so the channels keep their order.
  ASSERT_EQ(0, core_playlist_item_new(ctx_, none, &p));
  EXPECT_EQ(nullptr, find_filter(p, "audiomap"));
  mlt_producer_close(p);
}

// Peak level (dB) of each output channel of the file, "-inf" for silence.
std::vector<std::string> channel_peaks(const std::string& path) {
  std::string out;
  // With reset=0 astats never starts over, so its peak grows through the file.
  run_program({"ffprobe", "-v", "error", "-f", "lavfi", "-i", "amovie=" + path + ",astats=metadata=1:reset=0",
               "-show_entries", "frame_tags", "-of", "flat"},
              &out);
  std::vector<std::string> peaks;
  for (int ch = 1; ch <= 8; ++ch) {
    std::regex re("lavfi_astats_" + std::to_string(ch) + "_Peak_level=\"([^\"]*)\"");
    std::string last;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
      // Each match overwrites the one before; the last frame's value is the peak of the whole
      // file. astats counts channels from 1. A channel that isn't in the output stays an empty
      // string.
      last = (*it)[1];
    }
    peaks.push_back(last);
  }
  return peaks;
}

// An empty peak, from a channel that wasn't measured, doesn't count as silent. Testing for it also
// keeps std::stod from throwing.
bool silent(const std::string& peak) { return peak == "-inf" || (!peak.empty() && std::stod(peak) < -90); }

TEST_F(ClipTest, SourceChannelsArriveWhereTheMapSendsThem) {
  ASSERT_FALSE(test_clip_silent_tone().empty());
  lib_->add_item("st", test_clip_silent_tone());
  for (const char* amap : {"", "10"}) {
    for (int run = 0; run < 3; ++run) {
      std::string out = dir_ + "/audio" + std::to_string(run) + ".mxf";
      ctx_->video_device = "avformat:" + out;
      ctx_->playback_threads = 1;
      ASSERT_EQ(0, core_cue_play(ctx_, 0));
      vantrel_io_clip_t c = clip("st", 0, 25);
      c.amap = amap;
      ASSERT_EQ(0, core_playlist_append2(ctx_, c));
      play_to_file(out, 25);
      std::vector<std::string> peaks = channel_peaks(out);
      ASSERT_EQ(8u, peaks.size());
      // The source has its tone on the second channel. Without a map it stays at index 1; with
      // "10" output 0 takes source channel 1, so the tone moves to index 0. Exactly one channel
      // may sound.
      int tone = amap[0] ? 0 : 1;
      for (int ch = 0; ch < 8; ++ch) {
        EXPECT_EQ(ch != tone, silent(peaks[ch])) << "amap [" << amap << "] run " << run << " channel " << ch + 1
                                                 << " peak " << peaks[ch];
      }
    }
  }
}

// A template document of the media in a tractor; all_audio: the clip reads
// all its audio streams, as the library's documents ask.
std::string write_template(const std::string& dir, const std::string& media, bool all_audio = false) {
  // The clip runs from 0 to 59, which is 60 frames, the length the tests expect. The media path is
  // written into the XML unescaped, so it must hold no ampersand, quote or angle bracket. The
  // stream closes on return, so the document is complete when the engine opens it.
  std::string doc = dir + "/template.mlt";
  std::ofstream f(doc);
  f << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<mlt>\n"
    << "<!-- cache_shm_id=\"42\" value=\"" << media << "\" cache=\"/cache/x\" -->\n"
    << "<producer id=\"clip\" in=\"0\" out=\"59\"><property name=\"resource\">" << media << "</property>"
    << (all_audio ? "<property name=\"audio_index\">all</property>" : "") << "</producer>\n"
    << "<tractor id=\"t\" in=\"0\" out=\"59\"><multitrack><track producer=\"clip\"/></multitrack></tractor>\n"
    << "</mlt>\n";
  return doc;
}

// Tells whether a thread of this process runs under SCHED_IDLE, from the policy field in each
// thread's stat file. A thread that ends while the directory is read gives an empty text and is
// skipped.
bool any_thread_idle() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return false;
  bool idle = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold blanks or parentheses, so fields
    // can be counted only from the last closing one. Two characters further on, past the blank,
    // field 3 begins.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Field 41 (policy) counted from field 3 after the command name.
    for (int i = 3; i <= 41 && rest >> field; ++i) {
    }
    if (field == "5") idle = true;  // SCHED_IDLE
  }
  closedir(d);
  return idle;
}

TEST_F(ClipTest, TemplateCuesAnIdleEngineAndInsertsAtItsIndex) {
  std::string doc = write_template(dir_, test_clip_100());
  // Set beforehand so that the status below can show that the cue turns looping off.
  ctx_->loop = 1;
  ctx_->probe_producer_frame = 1;
  int gen = ctx_->generation;
  // Nothing was cued: the call cues the engine itself, at speed 0, and index -1 then appends.
  ASSERT_EQ(0, core_playlist_insert_file(ctx_, -1, doc.c_str(), "tmpl", 0, 0, "tc"));
  vantrel_status st;
  core_get_status(ctx_, &st);
  EXPECT_EQ(1, st.status);
  EXPECT_EQ(0.0, st.playlist_speed);
  EXPECT_EQ(0, st.loop);
  EXPECT_EQ(gen + 2, st.playlist_gen);  // the cue and the insertion
  EXPECT_EQ(60, st.playlist_dur);       // out <= 0: the document's own length
  // The load must leave no thread behind at idle priority, or playback would be starved on a busy
  // machine.
  EXPECT_FALSE(any_thread_idle());
  EXPECT_TRUE(wait_log("core_playlist_insert_file: received frame"));

  lib_->add_item("clip", test_clip_100());
  ASSERT_EQ(0, core_playlist_append2(ctx_, clip("clip", 0, 10)));
  // The playlist holds the first template and the clip, so index 1 puts this one between them. In
  // 5 and out 14 are both included, which makes the 10 frames checked below.
  ASSERT_EQ(0, core_playlist_insert_file(ctx_, 1, doc.c_str(), "second", 5, 14, "c2"));
  mlt_producer p = entry_producer(1);
  ASSERT_NE(nullptr, p);
  EXPECT_STREQ("second", mlt_properties_get(MLT_PRODUCER_PROPERTIES(p), "object"));
  // The document doesn't set audio_index, as write_template was called without all_audio; the
  // value comes from the insertion.
  EXPECT_STREQ("all", mlt_properties_get(MLT_PRODUCER_PROPERTIES(p), "audio_index"));
  // The pad sits on the document's clip, right above its source.
  auto* tracks = static_cast<mlt_multitrack>(mlt_properties_get_data(MLT_PRODUCER_PROPERTIES(p), "multitrack", nullptr));
  ASSERT_NE(nullptr, tracks);
  mlt_producer inner = mlt_multitrack_track(tracks, 0);
  // A track may be a cut, a view on part of a producer. The filters looked for here are on the
  // producer behind it.
  if (mlt_producer_is_cut(inner)) inner = mlt_producer_cut_parent(inner);
  EXPECT_EQ(nullptr, find_filter(p, "vantrel_audio_pad"));
  int pad_index = -1;
  mlt_filter pad = find_filter(inner, "vantrel_audio_pad", &pad_index);
  ASSERT_NE(nullptr, pad);
  EXPECT_EQ(0, pad_index);
  EXPECT_EQ(2, mlt_properties_get_int(MLT_FILTER_PROPERTIES(pad), "native_channels"));
  vantrel_playlist_item item;
  ASSERT_EQ(0, core_playlist_item(ctx_, 1, &item));
  EXPECT_EQ(5, item.clip.in);
  EXPECT_EQ(10, item.clip.dur);

  gen = ctx_->generation;
  // A document that can't be loaded must change nothing: neither a cue nor an insertion may raise
  // the generation.
  EXPECT_EQ(-22, core_playlist_insert_file(ctx_, -1, (dir_ + "/missing.mlt").c_str(), "x", 0, 0, ""));
  EXPECT_EQ(gen, ctx_->generation);
  // A recording holds the engine: refused before anything loads.
  core_stop(ctx_);
  // The status is set by hand and no recording runs. It is put back to idle below, so that the
  // teardown doesn't meet a recording that isn't there.
  ctx_->status = IO_RECORD_CUED;
  EXPECT_EQ(-19, core_playlist_insert_file(ctx_, -1, doc.c_str(), "tmpl", 0, 0, ""));
  ctx_->status = IO_IDLE;
}

// A template's clip sounds on the output: its channels reach the output's
// channels as they are (the tone of the source's second channel on the
// second), never the silence of a speaker layout MLT cannot map them to.
TEST_F(ClipTest, TemplateSoundArrivesOnItsChannels) {
  ASSERT_FALSE(test_clip_silent_tone().empty());
  std::string doc = write_template(dir_, test_clip_silent_tone(), true);
  std::string out = dir_ + "/template_audio.mxf";
  ctx_->video_device = "avformat:" + out;
  ctx_->playback_threads = 1;
  // No cue is needed before it, since the insertion cues an idle engine. Frames 0 to 24 are the 25
  // that are played to the file.
  ASSERT_EQ(0, core_playlist_insert_file(ctx_, -1, doc.c_str(), "tmpl", 0, 24, "tc"));
  play_to_file(out, 25);
  std::vector<std::string> peaks = channel_peaks(out);
  ASSERT_EQ(8u, peaks.size());
  for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(ch != 1, silent(peaks[ch])) << "channel " << ch + 1 << " peak " << peaks[ch];
}

// What one output channel of a file carries: its peak (full scale 1) and
// the frequency of its tone, from the rising zero crossings over the 10 ms
// blocks that sound (the file holds silent idle frames too).
struct ChannelSound {
  double peak = 0;
  double hz = 0;
};

// Decodes the first audio stream to interleaved 16-bit samples, where channel ch of frame i is at
// i * channels + ch. ffmpeg isn't told a channel count or rate, so channels must be the file's own
// count, and the frequencies hold for 48 kHz files.
std::vector<ChannelSound> channel_sound(const std::string& path, int channels = 8) {
  std::string pcm;
  run_program({"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-c:a", "pcm_s16le", "-f", "s16le", "-"}, &pcm);
  std::vector<ChannelSound> out(channels);
  const auto* s = reinterpret_cast<const int16_t*>(pcm.data());
  const size_t frames = pcm.size() / sizeof(int16_t) / channels;
  constexpr size_t kBlock = 480;
  for (int ch = 0; ch < channels; ++ch) {
    size_t rising = 0, sounding = 0;
    for (size_t b = 0; b + kBlock <= frames; b += kBlock) {
      int peak = 0, ups = 0;
      for (size_t i = b; i < b + kBlock; ++i) {
        int x = s[i * channels + ch];
        peak = std::max(peak, std::abs(x));
        // Looks back across the block's edge, so a crossing between two blocks is counted once, in
        // the later one; the very first sample has none before it.
        if (i > 0 && s[(i - 1) * channels + ch] < 0 && x >= 0) ++ups;
      }
      // Taken before the quiet blocks are skipped, so the peak covers the whole file, faint sound
      // included.
      out[ch].peak = std::max(out[ch].peak, peak / 32768.0);
      // 330 of 32768 is about 0.01, or -40 dB. Leaving quiet blocks out of both sums keeps silent
      // frames from lowering the frequency.
      if (peak < 330) continue;  // -40 dB
      rising += ups;
      sounding += kBlock;
    }
    // A 1000 Hz tone rises through zero 10 times in a block of 480 samples: 48000 * 10 / 480 =
    // 1000. At 440 Hz a block has 4 or 5 crossings, which even out over many blocks. A channel
    // with no sounding block keeps 0.
    if (sounding) out[ch].hz = 48000.0 * rising / sounding;
  }
  return out;
}

// The body goes between the mlt tags unchanged, so the caller supplies whole, escaped elements.
std::string mlt_document(const std::string& dir, const std::string& name, const std::string& body) {
  std::string doc = dir + "/" + name + ".mlt";
  std::ofstream f(doc);
  f << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<mlt>\n" << body << "</mlt>\n";
  return doc;
}

// A template's clip sounds whatever shape of document carries it, and the
// engine's own filters inside it act on the output's channels: mute_mask 1
// silences channel 0 alone, dtmf_seq's tones reach channels 2 and 3 (its
// default mask) of a stereo clip.
TEST_F(ClipTest, TemplateClipsSoundInEveryDocumentShape) {
  const std::string& media = test_clip_two_tones();
  ASSERT_FALSE(media.empty());
  const std::string res = "<property name=\"resource\">" + media + "</property>";
  const std::string mute = "<filter mlt_service=\"mute_mask\"><property name=\"value\">1</property></filter>";
  const std::string dtmf =
      "<filter mlt_service=\"dtmf_seq\"><property name=\"seq\">1</property>"
      "<property name=\"offset\">0</property></filter>";
  // The filters sit inside the producer, below the playlist. They meet the clip's sound before the
  // playlist does, yet must count channels as the output does.
  auto plain = [&](const std::string& filters) {
    return "<producer id=\"p\">" + res + filters + "</producer>\n" +
           "<playlist id=\"pl\"><entry producer=\"p\" in=\"0\" out=\"49\"/></playlist>\n";
  };
  // The library builder's own shape: the clip with all its audio streams
  // on the first track of a tractor.
  const std::string builder = "<producer id=\"clip\">" + res +
                              "<property name=\"audio_index\">all</property></producer>\n"
                              "<tractor id=\"main\"><multitrack><track producer=\"clip\"/></multitrack></tractor>\n";
  // The muted clip lies under a playlist and two tractors, so the engine has to go down through
  // each level to reach it.
  const std::string nested = "<producer id=\"p\">" + res + mute +
                             "</producer>\n"
                             "<playlist id=\"pl\"><entry producer=\"p\" in=\"0\" out=\"49\"/></playlist>\n"
                             "<tractor id=\"inner\"><multitrack><track producer=\"pl\"/></multitrack></tractor>\n"
                             "<tractor id=\"outer\"><multitrack><track producer=\"inner\"/></multitrack></tractor>\n";
  // No frequency is negative, so this can't be mistaken for one. Such a channel is checked for its
  // peak alone, as a DTMF digit is two tones at once and has no single frequency to compare.
  constexpr double kTone = -1;  // sounds, whatever its frequency
  struct Case {
    const char* name;
    std::string body;
    std::vector<double> hz;  // per output channel: 0 silent
  };
  // The clip has 440 Hz on channel 0 and 1000 Hz on channel 1. The two differ, so swapped or mixed
  // channels fail too, not just silent ones.
  const Case cases[] = {
      {"plain", plain(""), {440, 1000, 0, 0, 0, 0, 0, 0}},
      {"plain_mute", plain(mute), {0, 1000, 0, 0, 0, 0, 0, 0}},
      {"plain_dtmf", plain(dtmf), {440, 1000, kTone, kTone, 0, 0, 0, 0}},
      {"builder", builder, {440, 1000, 0, 0, 0, 0, 0, 0}},
      {"nested", nested, {0, 1000, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::string doc = mlt_document(dir_, c.name, c.body);
    std::string out = dir_ + "/" + c.name + ".mxf";
    ctx_->video_device = "avformat:" + out;
    ctx_->playback_threads = 1;
    // Frames 0 to 44 are the 45 played, within the 50 that the playlists above hold.
    ASSERT_EQ(0, core_playlist_insert_file(ctx_, -1, doc.c_str(), c.name, 0, 44, "")) << c.name;
    play_to_file(out, 45);
    std::vector<ChannelSound> got = channel_sound(out);
    for (int ch = 0; ch < 8; ++ch) {
      const double want = c.hz[ch];
      std::string at = std::string(c.name) + " channel " + std::to_string(ch) + " peak " +
                       std::to_string(got[ch].peak) + " at " + std::to_string(got[ch].hz) + " Hz";
      if (want == 0) {
        // Silent means under 0.001 (-60 dB) and sounding over 0.1 (-20 dB); a level between the
        // two fails either way.
        EXPECT_LT(got[ch].peak, 0.001) << at;
      } else {
        EXPECT_GT(got[ch].peak, 0.1) << at;
        if (want > 0) {
          // Five percent is 22 Hz at 440 and 50 Hz at 1000, far too little to take one tone for
          // the other.
          EXPECT_NEAR(want, got[ch].hz, want * 0.05) << at;
        }
      }
    }
  }
}

TEST(ClipProxyHint, OnlyCompleteCommentLinesAreHints) {
  struct Case {
    const char* line;
    bool hint;
    int shm;
    const char* value;
    const char* cache;
  };
  // Other text may stand between the attributes, the id may be negative, a value may hold blanks
  // and the cache may be empty. The rejected lines, in order, lack the cache, swap id and value,
  // lack the comment's end, start with a blank, have an id that is no number, and leave the last
  // quote open.
  const Case cases[] = {
      {"<!-- cache_shm_id=\"7\" value=\"/m/a.mxf\" cache=\"/c/a\" -->", true, 7, "/m/a.mxf", "/c/a"},
      {"<!-- x cache_shm_id=\"-1\" y value=\"/m/b c.mxf\" z cache=\"\" -->", true, -1, "/m/b c.mxf", ""},
      {"<!-- cache_shm_id=\"7\" value=\"/m/a.mxf\" -->", false, 0, "", ""},
      {"<!-- value=\"/m/a.mxf\" cache_shm_id=\"7\" cache=\"/c\" -->", false, 0, "", ""},
      {"<!-- cache_shm_id=\"7\" value=\"/m/a.mxf\" cache=\"/c/a\"", false, 0, "", ""},
      {" <!-- cache_shm_id=\"7\" value=\"/m\" cache=\"/c\" -->", false, 0, "", ""},
      {"<!-- cache_shm_id=\"x7\" value=\"/m\" cache=\"/c\" -->", false, 0, "", ""},
      {"<!-- cache_shm_id=\"7\" value=\"/m\" cache=\"/c -->", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    int shm = 0;
    char value[64] = "", cache[64] = "";
    EXPECT_EQ(c.hint, proxy_hint_comment(c.line, &shm, value, sizeof value, cache, sizeof cache)) << c.line;
    // For a rejected line just the return value matters; what the buffers then hold isn't checked.
    if (!c.hint) continue;
    EXPECT_EQ(c.shm, shm);
    EXPECT_STREQ(c.value, value);
    EXPECT_STREQ(c.cache, cache);
  }
}

}  // namespace
