// The mixer's Oxtel bindings over real TCP clients: replies to every
// client, the commands that reach the state, refused input selections,
// and the tally reporter.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "abmix_oxtel.h"
#include "test_support.h"

namespace {

class AbmixOxtelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    in_ = mixer_instance_new();
    oxtel_ctx* ctx = &in_->oxtel.ctx;
    ASSERT_EQ(oxtel_ctx_init(ctx), 0);
    ctx->type = OXTEL_SERVER;
    strcpy(ctx->addr, "0");
    ctx->user = in_;
    ctx->recv = oxtel_recv_cb;
    ASSERT_EQ(oxtel_net_run(ctx), 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(ctx->sock, reinterpret_cast<sockaddr*>(&sa), &len);
    for (int& fd : clients_) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = sa.sin_port;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    }
    // Both registered before the first message.
    for (int i = 0; i < 1000 && connected() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(connected(), 2);
  }
  void TearDown() override {
    oxtel_net_stop(&in_->oxtel.ctx);
    oxtel_ctx_release(&in_->oxtel.ctx);
    for (int fd : clients_) close(fd);
    mixer_instance_free(in_);
  }
  int connected() {
    std::lock_guard<std::mutex> g(in_->oxtel.ctx.mutex);
    int n = 0;
    for (auto& c : in_->oxtel.ctx.clients) n += c.sock >= 0;
    return n;
  }
  void say(const std::string& text, int client = 0) {
    ASSERT_EQ(write(clients_[client], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What a client reads within ms (until want is complete, when given).
  std::string hear(int client, const std::string& want = "", int ms = 10000) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (!want.empty() && got.size() >= want.size()) break;
      pollfd p{clients_[client], POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = read(clients_[client], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Waits until cond holds under the state mutex.
  bool until(const std::function<bool(const mixer_instance&)>& cond) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> g(in_->state_mutex);
        if (cond(*in_)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  mixer_instance* in_ = nullptr;
  int clients_[2] = {-1, -1};
};

// Polls cond every 5 ms until it holds or ms have passed.
bool wait_until(const std::function<bool()>& cond, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

const std::string kFullReport =
    "Y6000000000:30 0:31 0:32 0:33 0:34 0:35 0:36 0:37 0:38 0:39 0:3A 0:3B 0:3C 0:3D 0:3E 0:3F 0:";

}  // namespace

TEST_F(AbmixOxtelTest, TallyEnquiriesAndReports) {
  say("Y6:");
  EXPECT_EQ(hear(0, "Y60:"), "Y60:");
  EXPECT_EQ(hear(1, "Y60:"), "Y60:");
  say("Y61:", 1);
  EXPECT_EQ(hear(0, kFullReport), kFullReport);
  EXPECT_EQ(hear(1, kFullReport), kFullReport);
  say("Y6:");
  EXPECT_EQ(hear(0, "Y61:"), "Y61:");
  EXPECT_EQ(hear(1, "Y61:"), "Y61:");
}

TEST_F(AbmixOxtelTest, MixerInputs) {
  StderrCapture err;
  say("UE12:");
  ASSERT_TRUE(until([](const mixer_instance& in) { return in.state.ab.inp_b == 2; }));
  EXPECT_EQ(in_->amend, 1u);
  say("UE1:");
  EXPECT_EQ(hear(0, "UE12:"), "UE12:");
  EXPECT_EQ(hear(1, "UE12:"), "UE12:");
  say("UE 1:", 1);
  EXPECT_EQ(hear(0, "UE12:"), "UE12:");
  EXPECT_EQ(hear(1, "UE12:"), "UE12:");
  say("UE25:");
  say("UE0:");  // input 0 is A, fed by source 0
  EXPECT_EQ(hear(0, "UE00:"), "UE00:");
  EXPECT_EQ(hear(1, "UE00:"), "UE00:");
  err.restore();
  EXPECT_NE(err.text().find("_SelectMixerInput: mixer_input=1, video_source=2, r=0"), std::string::npos);
  EXPECT_NE(err.text().find("_SelectMixerInput: mixer_input=2, video_source=5, r=-34"), std::string::npos);
  EXPECT_NE(err.text().find("oxtel_recv_cb: |UE25|"), std::string::npos);
  EXPECT_EQ(in_->amend, 1u);
  EXPECT_EQ(in_->state.ab.inp_b, 2);
}

TEST_F(AbmixOxtelTest, CutsAndFadesBecomePendingCommands) {
  in_->state.ab.fade_dur = 7;
  say("U2019:");
  ASSERT_TRUE(until([](const mixer_instance& in) { return in.state.ab.cmd == 'a' && in.state.ab.fade_dur == 25; }));
  in_->state.ab.fade_dur = 7;
  say("U2000:");
  ASSERT_TRUE(until([](const mixer_instance& in) { return in.state.ab.fade_dur == 25; }));
  say("U3100:");
  ASSERT_TRUE(until([](const mixer_instance& in) { return in.state.ab.cmd == 'b' && in.state.ab.fade_dur == 256; }));
  say("U5002:");
  ASSERT_TRUE(until([](const mixer_instance& in) { return in.state.ab.cmd == 'c' && in.state.ab.fade_dur == 2; }));
  say("U0:");
  ASSERT_TRUE(until([](const mixer_instance& in) { return in.state.ab.cmd == 'A'; }));
  say("U1:");
  ASSERT_TRUE(until([](const mixer_instance& in) { return in.state.ab.cmd == 'B'; }));
  say("U4:");
  ASSERT_TRUE(until([](const mixer_instance& in) { return in.state.ab.cmd == 'C'; }));
  say("3F 1:");
  ASSERT_TRUE(until([](const mixer_instance& in) { return in.state.DSK[15].cmd == 'C' && in.state.DSK[15].cmd_dir == 1; }));
  say("1A 119:");
  ASSERT_TRUE(until([](const mixer_instance& in) {
    const keyer_state& k = in.state.DSK[10];
    return k.cmd == 'F' && k.cmd_dir == 1 && k.cmd_dur == 25;
  }));
  say("12 0:");
  ASSERT_TRUE(until([](const mixer_instance& in) { return in.state.DSK[2].cmd == 'F' && in.state.DSK[2].cmd_dur == 25; }));
  // Commands the mixer leaves to its peers are only logged; the
  // connection stays, and nothing was answered.
  StderrCapture err;
  say("Z0123Fhi:S44:bogus:");
  say("U0:");
  for (int i = 0; i < 500 && err.text().find("Unrecognized sequence [bogus]") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  err.restore();
  EXPECT_NE(err.text().find("Update Text Field(Layer=[1], Box=[35], Flags=[15], String=[hi])"), std::string::npos);
  EXPECT_NE(err.text().find("RestartAnimation(4)"), std::string::npos);
  EXPECT_EQ(hear(0, "", 200), "");
  EXPECT_EQ(in_->amend, 0u);
}

TEST_F(AbmixOxtelTest, TallyReporter) {
  say("Y61:");
  ASSERT_EQ(hear(0, kFullReport), kFullReport);
  ASSERT_EQ(hear(1, kFullReport), kFullReport);
  auto step = [&](const std::function<void(abmix_state&)>& set) {
    {
      std::lock_guard<std::mutex> g(in_->state_mutex);
      set(in_->state);
    }
    oxtel_cb_video_tallies(in_, 0);
  };
  step([](abmix_state& s) { s.DSK[0].alpha_cnt = 1, s.DSK[0].alpha_dur = 3; });
  EXPECT_EQ(hear(0, "Y6020000000:30 2:"), "Y6020000000:30 2:");
  EXPECT_EQ(hear(1, "Y6020000000:30 2:"), "Y6020000000:30 2:");
  step([](abmix_state&) {});
  EXPECT_EQ(hear(0, "", 200), "");
  step([](abmix_state& s) { s.DSK[0].alpha_cnt = 3; });
  EXPECT_EQ(hear(0, "Y6010000000:30 1:"), "Y6010000000:30 1:");
  step([](abmix_state& s) { s.ab.alpha_cnt = 0; });
  EXPECT_EQ(hear(0, "Y6110000000:"), "Y6110000000:");
  EXPECT_EQ(hear(0, "", 200), "");
  // A keyer past the first two reports alone; one past 15 never.
  step([](abmix_state& s) { s.DSK[12].alpha_cnt = 25; s.DSK[20].alpha_cnt = 25; });
  EXPECT_EQ(hear(0, "3C 1:"), "3C 1:");

  // Tallies off: nothing is sent, but the last values follow.
  say("Y60:");
  const std::string off_report =
      "Y6110000000:30 1:31 0:32 0:33 0:34 0:35 0:36 0:37 0:38 0:39 0:3A 0:3B 0:3C 1:3D 0:3E 0:3F 0:";
  EXPECT_EQ(hear(0, off_report), off_report);
  step([](abmix_state& s) { s.DSK[1].alpha_cnt = 5; });
  EXPECT_EQ(hear(0, "", 200), "");
  EXPECT_EQ(in_->oxtel.tallies.last_keyers[1], 2);
  EXPECT_EQ(in_->oxtel.tallies.last_keyers[20], 1);
}

// Clients that ask for reports without reading them and then reset the
// connection (200 of them, in rounds, while replies still wait for each):
// every slot is freed at once with one log line per client, and a new
// ordinary client is served afterwards.
TEST_F(AbmixOxtelTest, ClientsThatResetUnreadFreeTheirSlots) {
  oxtel_ctx* ctx = &in_->oxtel.ctx;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(ctx->sock, reinterpret_cast<sockaddr*>(&sa), &len);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto waiting_replies = [&]() {  // connections whose replies wait in their slot
    std::lock_guard<std::mutex> g(ctx->mutex);
    int n = 0;
    for (auto& c : ctx->clients) n += c.sock >= 0 && c.wlen > 0;
    return n;
  };
  std::string enquiries;
  for (int i = 0; i < 50; ++i) enquiries += "Y61:";
  StderrCapture err;
  constexpr int kRounds = 4, kPerRound = 50;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> dead;
    for (int i = 0; i < kPerRound; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      dead.push_back(fd);
    }
    ASSERT_TRUE(wait_until([&] { return connected() == 2 + kPerRound; }, 10000)) << connected();
    // Enquiries until every connection (the two that never read among
    // them) has replies waiting that its socket no longer takes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waiting_replies() < 2 + kPerRound && std::chrono::steady_clock::now() < deadline) {
      for (int fd : dead) ASSERT_GT(send(fd, enquiries.data(), enquiries.size(), MSG_NOSIGNAL), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(waiting_replies(), 2 + kPerRound);
    for (int fd : dead) {
      linger reset{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(fd);
    }
    ASSERT_TRUE(wait_until([&] { return connected() == 2; }, 10000)) << "round " << round << ": " << connected();
  }
  // A new client is taken and answered.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_TRUE(wait_until([&] { return connected() == 3; }, 10000));
  ASSERT_EQ(write(fd, "Y6:", 3), 3);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find("Y61:") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  err.restore();  // before this client's own end is logged
  close(fd);
  EXPECT_NE(got.find("Y61:"), std::string::npos) << got;
  // One failure line per dead client at most: no line for every poll.
  std::istringstream lines(err.text());
  int failures = 0;
  for (std::string line; std::getline(lines, line);)
    failures += line.find("failed") != std::string::npos || line.find("revents=") != std::string::npos;
  EXPECT_GT(failures, 0);
  EXPECT_LE(failures, kRounds * kPerRound);
}
