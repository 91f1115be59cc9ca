// The Oxtel transport over real loopback TCP: message framing, the send
// buffers' limits, an over-long message, a full server, stop, and the
// client mode's reconnection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxtel_transport.h"
#include "test_support.h"

namespace {

// Network tests run the transport in its own thread and talk to it through plain sockets. Incoming
// messages reach on_message, which stores them with their slot in a Received under its mutex and
// wakes the waiting test. The context is initialised, given its type, address and callback, then
// run, stopped and released, in that order. The queue and builder tests start no thread, so they
// can set up client slots by hand and read the send buffers directly.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> msgs;

  // The count n is the total since the start of the test, not the number of new messages. The
  // result is false if they do not arrive in time.
  bool wait_for(size_t n, int ms = 10000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return msgs.size() >= n; });
  }
  // This returns a copy and removes nothing, so indexes keep counting through a test: the fourth
  // message is at [3] even after earlier ones were checked.
  std::vector<std::pair<int, std::string>> take() {
    std::lock_guard<std::mutex> g(m);
    return msgs;
  }
};

int on_message(oxtel_ctx*, int slot, void* user, char* msg, int len) {
  auto* r = static_cast<Received*>(user);
  std::lock_guard<std::mutex> g(r->m);
  // The text is copied by its length, and the closing colon is not part of it.
  r->msgs.emplace_back(slot, std::string(msg, static_cast<size_t>(len)));
  r->cv.notify_all();
  return 0;
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error that the assertion reports, instead of a SIGPIPE that would end the test program.
    ssize_t w = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(w, 0);
    done += static_cast<size_t>(w);
  }
}

// Reads until the text holds want, or end of stream / 10 s. Returns what
// was read; *eof tells whether the stream ended.
std::string read_until(int fd, const std::string& want, bool* eof = nullptr, int ms = 10000) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (eof) *eof = false;
  // An empty want never matches, so the loop runs until the stream ends or the time is up. Tests
  // use this to wait for a close or to show that nothing arrives.
  while (std::chrono::steady_clock::now() < end && (want.empty() || got.find(want) == std::string::npos)) {
    pollfd p{fd, POLLIN, 0};
    // The short wait lets the loop look at its deadline again even when no data comes.
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    // A read error, such as a reset connection, counts as the end of the stream too.
    if (n <= 0) {
      if (eof) *eof = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A server context on an ephemeral loopback-reachable port.
class OxtelServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oxtel_ctx_init(ctx.get()), 0);
    ctx->type = OXTEL_SERVER;
    // Port 0 lets the kernel pick a free port, which is read back from the listening socket below,
    // so parallel test runs do not collide.
    strcpy(ctx->addr, "0");
    // The receiver is set before the network starts, because a message could be delivered as soon
    // as it runs.
    ctx->user = &received;
    ctx->recv = on_message;
    ASSERT_EQ(oxtel_net_run(ctx.get()), 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(ctx->sock, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  void TearDown() override {
    // One test stops the server itself, so a second stop has to be harmless. Stopping comes before
    // release because the network thread uses the context.
    oxtel_net_stop(ctx.get());
    oxtel_ctx_release(ctx.get());
    for (int fd : fds) close(fd);
  }
  int client() {
    int fd = connect_to(port);
    fds.push_back(fd);
    return fd;
  }
  int connected() {
    // The network thread changes the slots, so they are counted under the context's mutex. A
    // socket of 0 or more marks a slot in use.
    std::lock_guard<std::mutex> g(ctx->mutex);
    int n = 0;
    for (auto& c : ctx->clients) n += c.sock >= 0;
    return n;
  }
  // connect() can succeed before the server has accepted the connection, so tests that depend on
  // occupied slots poll here, for about 10 seconds at most.
  bool wait_connected(int n) {
    for (int i = 0; i < 1000; ++i) {
      if (connected() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<oxtel_ctx> ctx = std::make_unique<oxtel_ctx>();
  Received received;
  int port = 0;
  std::vector<int> fds;
};

}  // namespace

TEST_F(OxtelServer, MessagesAreSplitAtTheTerminator) {
  int fd = client();
  send_all(fd, "U0:U1:");
  ASSERT_TRUE(received.wait_for(2));
  auto msgs = received.take();
  EXPECT_EQ(msgs[0].second, "U0");
  EXPECT_EQ(msgs[1].second, "U1");
  EXPECT_EQ(msgs[0].first, msgs[1].first);
  // A message split over two writes, and bytes after the last ':' wait.
  send_all(fd, "3A");
  // The pause gives the first half time to arrive alone, so that the message really is put
  // together from two reads.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send_all(fd, " 1:Y");
  ASSERT_TRUE(received.wait_for(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The trailing Y must not count as a message yet. It is completed by the next write to Y6.
  EXPECT_EQ(received.take().size(), 3u);
  EXPECT_EQ(received.take()[2].second, "3A 1");
  send_all(fd, "6:");
  ASSERT_TRUE(received.wait_for(4));
  EXPECT_EQ(received.take()[3].second, "Y6");
}

TEST_F(OxtelServer, RepliesReachEveryClient) {
  int a = client(), b = client();
  ASSERT_TRUE(wait_connected(2));
  // The result is the length without the colon, which the transport adds on the wire.
  EXPECT_EQ(oxtel_send(ctx.get(), -1, "Y61", 3), 3);
  EXPECT_EQ(read_until(a, "Y61:"), "Y61:");
  EXPECT_EQ(read_until(b, "Y61:"), "Y61:");
  // One slot alone.
  send_all(b, "U0:");
  ASSERT_TRUE(received.wait_for(1));
  // A test cannot know in advance which slot a connection got, so b sends something and the slot
  // is taken from the delivered message.
  int slot_b = received.take()[0].first;
  EXPECT_EQ(oxtel_send(ctx.get(), slot_b, "UE12", 4), 4);
  EXPECT_EQ(read_until(b, "UE12:"), "UE12:");
  // The broadcast was already read above, so 300 ms of silence shows that the message for slot b
  // did not go to a as well.
  EXPECT_EQ(read_until(a, "", nullptr, 300), "");
}

TEST(OxtelSend, QueueLimitsPerClient) {
  auto ctx = std::make_unique<oxtel_ctx>();
  ASSERT_EQ(oxtel_ctx_init(ctx.get()), 0);
  // Before the context has a type, sending is refused with -14.
  EXPECT_EQ(oxtel_send(ctx.get(), -1, "Y6", 2), -14);
  ctx->type = OXTEL_SERVER;
  // No client: nothing is queued, the length is still returned.
  EXPECT_EQ(oxtel_send(ctx.get(), -1, "Y6", 2), 2);
  // Two clients (no network thread runs): one holds 4,090 bytes.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ctx->clients[0].sock = sv[0];
  ctx->clients[0].wlen = 4090;
  ctx->clients[5].sock = sv[1];
  // For slot 0 the sum is 4090 + 11 = 4101, over the limit of 4096, so the message is left out
  // there as a whole. Slot 5 still gets its 11 characters and the colon, and the result does not
  // show the difference.
  EXPECT_EQ(oxtel_send(ctx.get(), -1, "Y6010000000", 11), 11);
  EXPECT_EQ(ctx->clients[0].wlen, 4090);
  EXPECT_EQ(ctx->clients[5].wlen, 12);
  EXPECT_EQ(std::string(ctx->clients[5].wbuf, 12), "Y6010000000:");
  // Up to 4,096 before the ':' fits.
  ctx->clients[0].wlen = 4085;
  EXPECT_EQ(oxtel_send(ctx.get(), 0, "Y6010000000", 11), 11);
  // 4085 + 11 is exactly 4096 and fits. The colon is not part of that check and brings the buffer
  // to 4097.
  EXPECT_EQ(ctx->clients[0].wlen, 4097);
  // Client mode: slot 0 only, 4,095 at most.
  ctx->type = OXTEL_CLIENT;
  ctx->clients[0].wlen = 4085;
  // The same sum of 4096 is one too many in client mode, so nothing is added. Starting from 4084
  // it is 4095, and the colon makes it 4096.
  EXPECT_EQ(oxtel_send(ctx.get(), -1, "Y6010000000", 11), 11);
  EXPECT_EQ(ctx->clients[0].wlen, 4085);
  ctx->clients[0].wlen = 4084;
  EXPECT_EQ(oxtel_send(ctx.get(), -1, "Y6010000000", 11), 11);
  EXPECT_EQ(ctx->clients[0].wlen, 4096);
  EXPECT_EQ(ctx->clients[5].wlen, 12);
  close(sv[0]);
  close(sv[1]);
  oxtel_ctx_release(ctx.get());
}

TEST(OxtelSend, FindTerminator) {
  // The result is the index of the first colon, which is also the length of the message before it.
  // In the third case the colon lies beyond the given length and is not seen.
  EXPECT_EQ(oxtel_find_terminator("U0:U1:", 6), 2);
  EXPECT_EQ(oxtel_find_terminator("U0", 2), -2);
  EXPECT_EQ(oxtel_find_terminator("U0:", 2), -2);
  EXPECT_EQ(oxtel_find_terminator("", 0), -2);
}

TEST_F(OxtelServer, AnOverlongMessageIsDiscarded) {
  int fd = client();
  StderrCapture err;
  send_all(fd, std::string(4096, 'x'));
  // The next message must wait until the discard is logged, or its bytes could be taken as part of
  // the overlong one.
  for (int i = 0; i < 500 && err.text().find("buffer uverrun") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  send_all(fd, "U4:");
  ASSERT_TRUE(received.wait_for(1));
  err.restore();
  EXPECT_NE(err.text().find("buffer uverrun"), std::string::npos);
  // The text is exactly U4, so nothing of the discarded bytes was left in front of it and the
  // connection stayed open.
  EXPECT_EQ(received.take()[0].second, "U4");
  EXPECT_EQ(received.take().size(), 1u);
}

TEST_F(OxtelServer, A129thConnectionIsClosedAtOnce) {
  std::vector<int> clients;
  for (int i = 0; i < OXTEL_CLIENTS; ++i) {
    clients.push_back(client());
    ASSERT_GE(clients.back(), 0);
  }
  ASSERT_TRUE(wait_connected(OXTEL_CLIENTS));
  StderrCapture err;
  int extra = client();
  bool eof = false;
  // The kernel completes the handshake, so the extra connection looks fine at first and the
  // refusal shows only as the end of the stream.
  read_until(extra, "", &eof, 10000);
  err.restore();
  EXPECT_TRUE(eof);
  EXPECT_NE(err.text().find("no free client slot"), std::string::npos);
  // The 128 others still work.
  send_all(clients.front(), "U0:");
  send_all(clients.back(), "U1:");
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_EQ(oxtel_send(ctx.get(), -1, "Y60", 3), 3);
  EXPECT_EQ(read_until(clients[64], "Y60:"), "Y60:");
}

TEST_F(OxtelServer, StopClosesEveryClientAndFreesThePort) {
  int a = client(), b = client();
  ASSERT_TRUE(wait_connected(2));
  oxtel_net_stop(ctx.get());
  bool eof_a = false, eof_b = false;
  read_until(a, "", &eof_a);
  read_until(b, "", &eof_b);
  EXPECT_TRUE(eof_a);
  EXPECT_TRUE(eof_b);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Connections closed a moment ago may still hold the port in TIME_WAIT, which this option allows
  // for. On Linux a socket still listening there would make bind fail all the same.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(fd);
}

TEST(OxtelClient, ReconnectsToAListenerThatDroppedIt) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);

  auto ctx = std::make_unique<oxtel_ctx>();
  Received received;
  ASSERT_EQ(oxtel_ctx_init(ctx.get()), 0);
  ctx->type = OXTEL_CLIENT;
  snprintf(ctx->addr, sizeof ctx->addr, "127.0.0.1:%d", port);
  ctx->user = &received;
  ctx->recv = on_message;
  ASSERT_EQ(oxtel_net_run(ctx.get()), 0);

  // The wait is bounded, so a client that never connects gives -1 instead of blocking the test in
  // accept.
  auto accept_one = [&]() {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return -1;
    return accept(lfd, nullptr, nullptr);
  };
  int peer = accept_one();
  ASSERT_GE(peer, 0);
  // Connected: messages go both ways.
  send_all(peer, "Y61:");
  ASSERT_TRUE(received.wait_for(1));
  // In client mode the single connection is slot 0.
  EXPECT_EQ(received.take()[0], std::make_pair(0, std::string("Y61")));
  bool queued = false;
  for (int i = 0; i < 500 && !queued; ++i) {
    {
      std::lock_guard<std::mutex> g(ctx->mutex);
      // The socket belongs to the network thread, so it is looked at under the mutex, and sending
      // waits until it is set.
      queued = ctx->sock >= 0;
    }
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(oxtel_send(ctx.get(), -1, "UE1", 3), 3);
  EXPECT_EQ(read_until(peer, "UE1:"), "UE1:");
  // Dropped: the client comes back.
  close(peer);
  // A second connection on the same listener can come only from the client reconnecting, since
  // nothing else in the test connects to it.
  peer = accept_one();
  ASSERT_GE(peer, 0);
  send_all(peer, "U0:");
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_EQ(received.take()[1].second, "U0");
  oxtel_net_stop(ctx.get());
  bool eof = false;
  read_until(peer, "", &eof);
  EXPECT_TRUE(eof);
  oxtel_ctx_release(ctx.get());
  close(peer);
  close(lfd);
}

TEST(OxtelSend, BuildersWriteTheirFormats) {
  auto ctx = std::make_unique<oxtel_ctx>();
  ASSERT_EQ(oxtel_ctx_init(ctx.get()), 0);
  ctx->type = OXTEL_SERVER;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Slot 3 is the one connected client, so the broadcasts of the builders pile up in its buffer in
  // call order and can be compared as one string.
  ctx->clients[3].sock = sv[0];
  oxtel_send_enquire_video_tallies(ctx.get());
  // A state that is not zero is sent as 1, so 7 gives Y61.
  oxtel_send_video_tallies_state(ctx.get(), 7);
  oxtel_send_video_tallies_state(ctx.get(), 0);
  oxtel_send_video_tallies(ctx.get(), 0, 2, 1);
  oxtel_send_keyer_tally(ctx.get(), 10, 1);
  oxtel_send_enquire_mixer_input(ctx.get(), 1);
  oxtel_send_mixer_input(ctx.get(), 1, 12);
  oxtel_send_load_image(ctx.get(), 11, "logo");
  // Numbers are written in hexadecimal and the text is escaped: box 31 becomes 1f, and a:b|c
  // becomes a\3Ab\7Cc.
  oxtel_send_update_text_field(ctx.get(), 2, 31, 1, "a:b|c");
  oxtel_send_render_box(ctx.get(), 2, 5);
  oxtel_send_restart_animation(ctx.get(), 12);
  oxtel_send_stop_animation(ctx.get(), 12, 3);
  // The comparison is exact, including the case of the hexadecimal digits, which differs between
  // commands: 12 is C in UE1C but c in S4c.
  EXPECT_EQ(std::string(ctx->clients[3].wbuf, static_cast<size_t>(ctx->clients[3].wlen)),
            "Y6:Y61:Y60:Y6021000000:3A 1:UE1:UE1C:R0blogo:Z021f1a\\3Ab\\7Cc:Z3205:S4c:S1C3:");
  close(sv[0]);
  close(sv[1]);
  oxtel_ctx_release(ctx.get());
}
