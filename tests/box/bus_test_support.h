// Shared helpers of the bus tests: the process log they read, event lines,
// a bus that is always stopped and destroyed, and waits with deadlines.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bus.h"
#include "test_support.h"
#include "vantrel_services.h"

// The log file every bus test writes to (opened by the test main).
const std::string& bus_test_log_path();

// What the log gained since the mark was made.
class LogMark {
 public:
  LogMark();
  std::string since() const;
  // Waits until the text since the mark holds needle (count times).
  bool wait(const std::string& needle, int ms = 10000, int count = 1) const;
  int count(const std::string& needle) const;

 private:
  size_t offset_;
};

// A ply event line: start_time, start_mode, mark_in, mark_out, duration,
// type, media_id, title, then empty assets, date text, second id, pairs,
// audio map, audio amp and aspect.
std::string ev_line(const std::string& start_time, char mode, const std::string& in, const std::string& out,
                    const std::string& dur, char type, const std::string& media_id, const std::string& title = "t",
                    const std::string& second_id = "");
void write_ply(const std::string& path, const std::vector<std::string>& lines);

// A bus of the test: created at once, started by start(), always stopped
// and destroyed.
class TestBus {
 public:
  explicit TestBus(const std::string& lib_url = "", const std::string& path = "", const std::string& current = "",
                   int index = 0);
  ~TestBus();
  bus* operator->() const { return b_; }
  bus* get() const { return b_; }
  void start();
  void stop();

  // Under the bus lock.
  uint64_t flags(int i);
  std::string origin(int i);
  std::string field(int i, shared_text vantrelbox_event::*f);
  int count();
  static int count_of(bus* b) {
    BusGuard g(b->mutex);
    return b->ply_->count();
  }
  vantrelbox_state state();
  // Appends a parsed line and registers it, as an edit would.
  void add(const std::string& line);
  // Unregisters and deletes event i, as an edit would.
  void remove(int i);
  bool wait_flags(int i, uint64_t want, uint64_t mask, int ms = 30000);

 private:
  bus* b_ = nullptr;
  bool started_ = false;
};

// A suite of bus tests sharing one real library and engine for all its
// cases. Suite may name its own clips (clips()) and prepare the services
// before they start (prepare()); a case fails at once when they did not.
template <class Suite>
class LibIoSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    svc_ = new LibIoServices(dir_->path(), Suite::clips());
    Suite::prepare(*svc_);
    if (svc_->start() != 0) error_ = svc_->error();
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete dir_;
    svc_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  static std::vector<std::string> clips() { return {"clip1.mxf", "clip2.mxf", "clip3.mxf"}; }
  static void prepare(LibIoServices&) {}

  static inline TempDir* dir_ = nullptr;
  static inline LibIoServices* svc_ = nullptr;
  static inline std::string error_;
};
