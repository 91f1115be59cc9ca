/*
 * Gives the bus tests a shared log to search, builders for event lines and ply files, and a bus
 * wrapper that locks the bus while it reads or edits events. A global environment opens the log in
 * a fresh temporary directory before the tests run and removes it afterwards. LogMark remembers
 * the log's size and searches only what lies past it, so a mark has to be made before the action
 * whose message is awaited.
 */
#include "bus_test_support.h"

#include <sys/stat.h>

#include "log.h"
#include "tc_timecode.h"
#include "vantrel_transport.h"

namespace {

// A function-local static is built on first use, so it is ready whatever the order in which static
// objects of other files are set up.
std::string& log_path_store() {
  static std::string path;
  return path;
}

class BusTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    tc_setmode(TC_MODE_PAL);
    vantrel_init("VantrelBox1-tests", "v1.2-1001-g93a5c2c");
    // mkdtemp writes the final name into its argument, hence a writable array.
    char tmpl[] = "/tmp/vantrel-bus-log-XXXXXX";
    dir_ = mkdtemp(tmpl);
    log_path_store() = dir_ + "/bus.log";
    log_open(log_path_store().c_str(), 86400);
    log_set_echo(0);
  }
  void TearDown() override {
    log_close();
    vantrel_cleanup();
    run_program({"rm", "-rf", dir_});
  }

 private:
  std::string dir_;
};

size_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

}  // namespace

const std::string& bus_test_log_path() { return log_path_store(); }

LogMark::LogMark() : offset_(file_size(bus_test_log_path())) {}

std::string LogMark::since() const {
  std::string text = read_file(bus_test_log_path());
  // The size test matters because substr throws when the offset lies past the end of the text.
  return text.size() > offset_ ? text.substr(offset_) : std::string();
}

int LogMark::count(const std::string& needle) const {
  std::string text = since();
  int n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

bool LogMark::wait(const std::string& needle, int ms, int n) const {
  return test_wait_for([&] { return count(needle) >= n; }, ms);
}

std::string ev_line(const std::string& start_time, char mode, const std::string& in, const std::string& out,
                    const std::string& dur, char type, const std::string& media_id, const std::string& title,
                    const std::string& second_id) {
  // The line has 15 tab-separated fields even when the optional ones are empty; three tabs after
  // the title skip two fields, and four after the second id leave four empty ones.
  std::string l = start_time + "\t" + std::string(1, mode) + "\t" + in + "\t" + out + "\t" + dur + "\t" +
                  std::string(1, type) + "\t" + media_id + "\t" + title + "\t\t\t" + second_id + "\t\t\t\t";
  return l;
}

void write_ply(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  write_file(path, text);
}

TestBus::TestBus(const std::string& lib_url, const std::string& path, const std::string& current, int index) {
  bus_new(&b_);
  b_->index = index;
  b_->lib_url = lib_url;
  b_->path = path;
  b_->current = current;
}

TestBus::~TestBus() {
  stop();
  bus_destroy(&b_);
}

void TestBus::start() {
  bus_start(b_);
  started_ = true;
}

void TestBus::stop() {
  // The flag makes a second stop harmless, so a test may stop the bus itself before the destructor
  // does.
  if (started_) bus_stop(b_);
  started_ = false;
}

uint64_t TestBus::flags(int i) {
  BusGuard g(b_->mutex);
  // An index past the end reads as no flags, so waiting for a flag on an event not yet added just
  // keeps trying.
  return i < b_->ply_->count() ? event_flags(b_->ply_->items[static_cast<size_t>(i)]) : 0;
}

std::string TestBus::origin(int i) { return field(i, &vantrelbox_event::origin); }

std::string TestBus::field(int i, shared_text vantrelbox_event::*f) {
  BusGuard g(b_->mutex);
  return i < b_->ply_->count() ? (b_->ply_->items[static_cast<size_t>(i)]->*f).str() : std::string();
}

int TestBus::count() {
  BusGuard g(b_->mutex);
  return b_->ply_->count();
}

vantrelbox_state TestBus::state() {
  vantrelbox_state st;
  bus_get_state(b_, &st);
  return st;
}

void TestBus::add(const std::string& line) {
  BusGuard g(b_->mutex);
  int i = ply_insert_line(b_->ply_, line, -1);
  ASSERT_GE(i, 0) << line;
  bus_ply_start_time_recalc(b_->ply_);
  bus_ply_register_item(b_, b_->ply_->items[static_cast<size_t>(i)]);
}

void TestBus::remove(int i) {
  BusGuard g(b_->mutex);
  ASSERT_LT(i, b_->ply_->count());
  // Must come before the delete, while the index still names this event. Start times are renewed
  // last, from the shortened list.
  bus_ply_unregister_item(b_, b_->ply_->items[static_cast<size_t>(i)]);
  ply_delete(b_->ply_, i);
  bus_ply_start_time_recalc(b_->ply_);
}

bool TestBus::wait_flags(int i, uint64_t want, uint64_t mask, int ms) {
  // Bits in mask but not in want must be clear: EVENT_PRESENT with a mask of EVENT_PRESENT |
  // EVENT_ABSENT fails while EVENT_ABSENT is set. The lock is taken anew for each look, so the bus
  // can work in between.
  return test_wait_for([&] { return (flags(i) & mask) == want; }, ms);
}

::testing::Environment* const bus_test_env = ::testing::AddGlobalTestEnvironment(new BusTestEnvironment);
