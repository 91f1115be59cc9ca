// The transport in either build: init result and locale, format errors that
// never reach the server, concurrency limits of the pool and of the single
// client.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <thread>
#include <vector>

#include "rpc_stub.h"
#include "test_transport_stderr.h"
#include "vantrel_transport.h"

namespace {

// Exercises the transport against a local stub server and judges it by return codes, captured
// stderr and the stub's counters. The concurrency tests share one pattern: the stub holds its
// replies, HeldCalls runs seek on n threads, and the number of calls inside the stub shows how
// many the transport lets through at once. Pool tests and single-client tests skip themselves in
// the other build. Init state belongs to the whole process, so a test that cleans up must init
// again before it ends.
int seek(const std::string& url) {
  return vantrel_simple_call("vantrel_playlist_seek_to", url.c_str(), "VantrelIO.PlaylistSeekTo", "(ii)", 1, 2);
}

TEST(TransportTest, InitGivesPoolSizeOrZeroAndCLocale) {
  vantrel_cleanup();
  // This locale writes a decimal comma, which would leak into any double formatted or parsed under
  // it; init is expected to put LC_NUMERIC back to "C".
  setlocale(LC_NUMERIC, "de_DE.UTF-8");
  int r = vantrel_init("vantrel-client-tests", "v0");
  EXPECT_EQ(r, vantrel_single_client_build() ? 0 : 32);
  EXPECT_STREQ(setlocale(LC_NUMERIC, nullptr), "C");
}

TEST(TransportTest, JunkAfterArrayFailsWithoutContactingServer) {
  RpcStub stub;
  ASSERT_TRUE(stub.running());
  int r = 0;
  std::string err = stderr_of([&] {
    r = vantrel_simple_call("fn", stub.url().c_str(), "VantrelIO.PlaylistSeek", "(i)x", 5);
  });
  EXPECT_EQ(r, -14);
  EXPECT_NE(err.find("fn: xmlrpc_client_callX(" + stub.url() +
                     ", VantrelIO.PlaylistSeek) failed: Junk after the argument specifier: 'x'.  There must be "
                     "exactly one arument. (-500)"),
            std::string::npos)
      << err;
  // Zero calls at the stub prove that the format is rejected before anything is sent, so -14 here
  // is a local failure.
  EXPECT_EQ(stub.call_count(), 0u);
}

TEST(TransportTest, FormatThatIsNotOneArrayFails) {
  RpcStub stub;
  // "i" is a complete value but not an array; "(i" opens an array and never closes it.
  for (const char* fmt : {"i", "(i"}) {
    int r = 0;
    std::string err = stderr_of([&] { r = vantrel_simple_call("fn", stub.url().c_str(), "M", fmt, 5); });
    EXPECT_EQ(r, -14) << fmt;
    EXPECT_NE(err.find("Invalid RPC arguments.  The format argument must indicate a single array, and the following "
                       "arguments must correspond to that format argument.  The failure is: "),
              std::string::npos)
        << err;
  }
  EXPECT_EQ(stub.call_count(), 0u);
}

TEST(TransportTest, ReplyOfTwoMegabytesDecodes) {
  RpcStub stub;
  // 2u << 20 is 2097152 bytes of padding, so finding 7 in "result" means the whole reply was read
  // and parsed.
  std::string big(2u << 20, 'x');
  stub.reply("Big", stub_value("{s:i,s:s}", "result", 7, "pad", big.c_str()));
  EXPECT_EQ(vantrel_simple_call("fn", stub.url().c_str(), "Big", "()"), 7);
}

// Runs n concurrent calls against a holding stub; returns when all ended.
struct HeldCalls {
  // Held by reference, so the stub must be declared before this object and outlive it.
  RpcStub& stub;
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  std::atomic<int> fails{0};
  explicit HeldCalls(RpcStub& s) : stub(s) {}
  void start(int n) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this] {
        if (seek(stub.url()) != 0) ++fails;
        ++done;
      });
  }
  // Holds are released before joining, because a thread whose call is still held would never end.
  // This also covers a failed ASSERT, which returns from the test early.
  ~HeldCalls() {
    stub.release_holds();
    for (auto& t : threads) t.join();
  }
};

TEST(TransportPoolTest, ThirtyThirdCallWaitsForAFreedSlot) {
  if (vantrel_single_client_build()) GTEST_SKIP() << "pool build only";
  RpcStub stub;
  stub.hold(true);
  {
    HeldCalls calls(stub);
    calls.start(33);
    ASSERT_TRUE(stub.wait_for([&] { return stub.inside() == 32; }));
    // The 33rd stays in the pool while every slot is busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(stub.inside(), 32);
    EXPECT_EQ(stub.call_count(), 32u);
    EXPECT_EQ(vantrel_pool_busy_count(), 32);
    // One reply frees one slot: inside falls to 31, the waiting call enters, and the total reaches
    // 33 while the peak stays at 32.
    stub.release_one();
    ASSERT_TRUE(stub.wait_for([&] { return stub.call_count() == 33u; }));
    EXPECT_EQ(stub.max_inside(), 32);
    stub.release_holds();
    ASSERT_TRUE(stub.wait_for([&] { return calls.done == 33; }, 10000));
    EXPECT_EQ(calls.fails, 0);
  }
  EXPECT_EQ(vantrel_pool_busy_count(), 0);
}

TEST(TransportPoolTest, MissingClientsArePassedOver) {
  if (vantrel_single_client_build()) GTEST_SKIP() << "pool build only";
  RpcStub stub;
  vantrel_cleanup();
  // Has to sit between cleanup and init, since init builds the clients. Init still reports 32
  // slots although only 31 have a client.
  vantrel_pool_test_fail_clients(0, 1);
  ASSERT_EQ(vantrel_init("vantrel-client-tests", "v0"), 32);
  EXPECT_EQ(vantrel_pool_client_count(), 31);
  stub.hold(true);
  {
    HeldCalls calls(stub);
    calls.start(32);
    ASSERT_TRUE(stub.wait_for([&] { return stub.inside() == 31; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stub.call_count(), 31u);
    stub.release_holds();
    ASSERT_TRUE(stub.wait_for([&] { return calls.done == 32; }, 10000));
    EXPECT_EQ(calls.fails, 0);
  }
  EXPECT_EQ(vantrel_pool_busy_count(), 0);

  vantrel_cleanup();
  // With no client in any slot, init still succeeds and the failure appears only when a call is
  // made.
  vantrel_pool_test_fail_clients(0, 32);
  ASSERT_EQ(vantrel_init("vantrel-client-tests", "v0"), 32);
  int r = 0;
  std::string err = stderr_of([&] { r = seek(stub.url()); });
  EXPECT_EQ(r, -14);
  EXPECT_NE(err.find("vantrel_playlist_seek_to: xmlrpc_client_callX("), std::string::npos) << err;
  // Restores a full pool for later tests; the count of 32 also shows that the simulated failures
  // do not outlast this cycle.
  vantrel_cleanup();
  ASSERT_EQ(vantrel_init("vantrel-client-tests", "v0"), 32);
  EXPECT_EQ(vantrel_pool_client_count(), 32);
}

TEST(TransportSingleTest, CallsAreSerialised) {
  if (!vantrel_single_client_build()) GTEST_SKIP() << "single-client build only";
  RpcStub stub;
  stub.hold(true);
  {
    HeldCalls calls(stub);
    calls.start(4);
    ASSERT_TRUE(stub.wait_for([&] { return stub.inside() == 1; }));
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(stub.inside(), 1);
      stub.release_one();
      // The first call is already counted, so after release number i the total is i + 2: 2, 3,
      // then 4.
      ASSERT_TRUE(stub.wait_for([&] { return stub.call_count() == size_t(i + 2); }));
    }
    stub.release_holds();
    ASSERT_TRUE(stub.wait_for([&] { return calls.done == 4; }, 10000));
    EXPECT_EQ(calls.fails, 0);
  }
  EXPECT_EQ(stub.max_inside(), 1);
}

}  // namespace
