// Template variables of a cue: the name grammar, the playlist scan, the
// metadata pairs and the HTTP lookup against python's http.server (which
// serves fixtures/lookup/<id> whatever the query, and logs each request).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "box_time.h"
#include "bus_test_support.h"
#include "meta_resolve.h"
#include "whois.h"

namespace {

class Lookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    utils_mkdir_p(*dir_ / "www/lookup", 0755);
    write_file(*dir_ / "www/lookup/CLIP1", "title\tHello\r\n\tWorld\r\nrating\t12\r\n");
    write_file(*dir_ / "www/lookup/TWO", "a\tb\r\n\tc\r\n");
    write_file(*dir_ / "www/lookup/EMPTY", "");
    write_file(*dir_ / "www/lookup/NOPAIR", "no tab here\n\tcontinued before any pair\n");
    write_file(*dir_ / "www/lookup/a&b c", "k\tv\n");
    http_ = new ServiceProcess("python3",
                               {"-u", "-m", "http.server", "%PORT%", "--bind", "127.0.0.1", "--directory",
                                *dir_ / "www"},
                               dir_->path(), "http", false);
    if (http_->start() != 0) error_ = http_->error();
  }
  static void TearDownTestSuite() {
    delete http_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  static bus_lookup lookup(const std::string& tmpl, int method = 0) {
    bus_lookup l;
    l.method = method;
    l.arg[0] = "http://127.0.0.1:" + std::to_string(http_->port()) + tmpl;
    return l;
  }
  // Requests the server logged since the mark.
  static int requests(size_t mark, const std::string& needle) {
    return test_wait_for([&] { return http_->stderr_text().find(needle, mark) != std::string::npos; }, 5000) ? 1 : 0;
  }
  static size_t mark() { return http_->stderr_text().size(); }
  static int count_requests(size_t from) {
    std::string t = http_->stderr_text().substr(from);
    int n = 0;
    for (size_t p = t.find("\"GET "); p != std::string::npos; p = t.find("\"GET ", p + 1)) ++n;
    return n;
  }

  static TempDir* dir_;
  static ServiceProcess* http_;
  static std::string error_;
};

TempDir* Lookup::dir_ = nullptr;
ServiceProcess* Lookup::http_ = nullptr;
std::string Lookup::error_;

TEST(MetaKey, Grammar) {
  struct Case {
    const char* name;
    int r;
    const char* field;
    int source, type, index;
  } cases[] = {
      {"current.ply.title", 0, "title", META_SRC_PLY, 0, 0},
      {"current.whois.", 0, "", META_SRC_WHOIS, 0, 0},
      {"nextA0.meta.x.y", 0, "x.y", META_SRC_META, 'A', 0},
      {"nextZ9.ply.title", 0, "title", META_SRC_PLY, 'Z', 9},
      {"current.plyx.title", -2, "", 0, 0, 0},
      {"nexta0.ply.title", -2, "", 0, 0, 0},
      {"nextAA.ply.title", -2, "", 0, 0, 0},
      {"nextA0ply.title", -2, "", 0, 0, 0},
      {"current", -2, "", 0, 0, 0},
      {"", -2, "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    meta_key k;
    ASSERT_EQ(c.r, meta_key_parse(c.name, &k));
    if (c.r) continue;
    EXPECT_EQ(c.field, k.field);
    EXPECT_EQ(c.source, k.source);
    EXPECT_EQ(c.type, k.type);
    EXPECT_EQ(c.index, k.index);
  }
}

TEST(MetaResolve, PlaylistFieldsPairsAndTheScan) {
  ply* p = nullptr;
  ply_new(&p);
  ply_insert_line(p, ev_line("10:00:00:00", ' ', "00:00:01:00", "", "00:00:05:00", 'B', "/news/clip1.mxf#", "cued"),
                  -1);
  ply_insert_line(p, ev_line("", ' ', "", "", "00:00:05:00", 'A', "a0", "first A"), -1);
  ply_insert_line(p, ev_line("", ' ', "", "", "00:00:05:00", 'C', "c0", "a C"), -1);
  ply_insert_line(p, ev_line("", ' ', "", "", "00:00:05:00", 'A', "a1", "second A"), -1);
  vantrelbox_event* cued = p->items[0];
  vantrelbox_event_add_pair(&cued, "rating", "12");
  vantrelbox_event_add_pair(&cued, "rating", "ignored");
  bus_ply_start_time_recalc(p);
  std::vector<std::string> names = {
      "current.ply.title",        "nextA0.ply.title",           "nextA1.ply.title", "nextA5.ply.title",
      "nextC1.ply.title",         "current.ply.media_file_id",  "current.ply.media_file",
      "current.ply.mark_in",      "current.ply.duration",       "current.meta.rating",
      "current.meta.none",        "current.plyx.title",         "current.ply.bogus",
      "current.ply.start_time_HH_MM_SS", "current.ply.start_time_HH_MM", "nextB0.ply.title"};
  LogMark mark;
  auto v = vantrelbox_event_meta_pairs_resolve(cued, 0, p->count(), p->items.data(), names, bus_lookup());
  ASSERT_EQ(names.size(), v.size());
  std::vector<std::optional<std::string>> want = {"cued",
                                                  "first A",
                                                  "second A",
                                                  std::nullopt,  // past nextX4
                                                  std::nullopt,  // nextC1 without nextC0 never advances
                                                  "clip1",
                                                  "clip1.mxf",
                                                  "00:00:01:00",
                                                  "00:00:05:00",
                                                  "12",
                                                  std::nullopt,
                                                  std::nullopt,
                                                  std::nullopt,
                                                  "10:00:00",
                                                  "10:00",
                                                  std::nullopt};  // no later B
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(want[i], v[i]) << names[i];
  ASSERT_TRUE(mark.wait("vantrelbox_event_meta_pairs_resolve: failed to parse meta key [current.plyx.title]"));
  EXPECT_TRUE(mark.wait("vantrelbox_event_meta_pairs_resolve: playlist field [bogus] no known"));
  EXPECT_TRUE(mark.wait("vantrelbox_event_meta_pairs_resolve: metadata field [none] not found"));
  EXPECT_TRUE(mark.wait("no event/data found for meta key [nextA5.ply.title]"));
  ply_destroy(&p);
}

TEST(Whois, ReplyLinesAndUrls) {
  EXPECT_EQ((whois_pairs{{"title", "Hello\nWorld"}}), whois_parse_reply("title\tHello\r\n\tWorld\r\n"));
  EXPECT_EQ((whois_pairs{{"a", "b\nc"}, {"d", ""}}), whois_parse_reply("\tlost\nnone\na\tb\r\r\n\tc\nd\t\n"));
  EXPECT_EQ("a%26b%20c/%C3%A9-._~", whois_url_escape("a&b c/\xC3\xA9-._~"));
  EXPECT_EQ("http://***@host:1/x?u=a@b", whois_url_for_log("http://user:secret@host:1/x?u=a@b"));
  EXPECT_EQ("http://host/x@y", whois_url_for_log("http://host/x@y"));
  std::string buf = "x<A>y<A>";
  EXPECT_EQ(1u, str_replace_first(buf, "<A>", "12"));
  EXPECT_EQ("x12y<A>", buf);
  EXPECT_EQ(std::string::npos, str_replace_first(buf, "<B>", "1"));
  buf = std::string(4090, 'a') + "<A>";
  EXPECT_EQ(4090u, str_replace_first(buf, "<A>", std::string(100, 'b')));
  EXPECT_EQ(4095u, buf.size());
}

TEST_F(Lookup, ResultsOfTheRequest) {
  whois_pairs reply;
  size_t m = mark();
  EXPECT_EQ(2, whois_method_0(lookup("/lookup/<MEDIA_ID>?tag=<TAG>"), "CLIP1#", "T42", &reply));
  EXPECT_EQ((whois_pairs{{"title", "Hello\nWorld"}, {"rating", "12"}}), reply);
  EXPECT_TRUE(requests(m, "\"GET /lookup/CLIP1?tag=T42 HTTP"));
  EXPECT_EQ(-14, whois_method_0(lookup("/lookup/<MEDIA_ID>"), "MISSING", "", &reply));
  EXPECT_EQ(-42, whois_method_0(lookup("/lookup/<MEDIA_ID>"), "EMPTY", "", &reply));
  EXPECT_EQ(-2, whois_method_0(lookup("/lookup/<MEDIA_ID>"), "NOPAIR", "", &reply));
  m = mark();
  EXPECT_EQ(-2, whois_method_0(lookup("/lookup/<MEDIA_ID>", 1), "CLIP1", "", &reply));
  // Both substitutions are escaped.
  EXPECT_EQ(1, whois_method_0(lookup("/lookup/<MEDIA_ID>?tag=<TAG>"), "a&b c#", "x y", &reply));
  EXPECT_TRUE(requests(m, "\"GET /lookup/a%26b%20c?tag=x%20y HTTP"));
  EXPECT_EQ(1, count_requests(m));  // method 1 sent nothing
}

TEST_F(Lookup, VariablesOfOneSlotMakeOneRequest) {
  ply* p = nullptr;
  ply_new(&p);
  ply_insert_line(p, ev_line("10:00:00:00", ' ', "", "", "00:00:05:00", 'A', "CLIP1", "x", "T1"), -1);
  ply_insert_line(p, ev_line("", ' ', "", "", "00:00:05:00", 'A', "TWO", "y", "T2"), -1);
  ply_insert_line(p, ev_line("", ' ', "", "", "00:00:05:00", 'B', "MISSING", "z"), -1);
  bus_ply_start_time_recalc(p);
  size_t m = mark();
  LogMark log;
  // No "<TAG>" in the template: only the media id goes in.
  auto v = vantrelbox_event_meta_pairs_resolve(
      p->items[0], 0, p->count(), p->items.data(),
      {"current.whois.title", "current.whois.rating", "current.whois.nothing", "nextA0.whois.a", "nextB0.whois.x",
       "nextB0.whois.y"},
      lookup("/lookup/<MEDIA_ID>"));
  std::vector<std::optional<std::string>> want = {"Hello\nWorld", "12", std::nullopt, "b\nc", std::nullopt,
                                                  std::nullopt};
  EXPECT_EQ(want, v);
  ASSERT_TRUE(requests(m, "\"GET /lookup/MISSING HTTP"));
  EXPECT_EQ(3, count_requests(m));
  EXPECT_TRUE(log.wait("whois_method_0: querying http://127.0.0.1:" + std::to_string(http_->port()) +
                       "/lookup/CLIP1"));
  ply_destroy(&p);
}

TEST(WhoisSilent, AServerThatNeverAnswersFailsAfterFiveSeconds) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(fd, 8));  // connections complete and are never answered
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bus_lookup l;
  l.arg[0] = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/lookup/<MEDIA_ID>";
  whois_pairs reply;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(-14, whois_method_0(l, "CLIP1", "", &reply));
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(s, 4.5);
  EXPECT_LT(s, 30.0);
  close(fd);
}

}  // namespace
