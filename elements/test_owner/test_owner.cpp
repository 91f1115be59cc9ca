/*
 * Runs text commands against a shared matrix segment whose pictures live in a separate host frame
 * store. start creates both and writes the geometry, the rate and the frame descriptors, so it
 * must succeed before command or run_auto_tick is used. command takes off the first word and hands
 * the rest to fill, tick, dump or stat, which each build one reply line. Pixels are reached
 * through store_, while audio, reference counts and the input table are in the segment. Ticking
 * has to end before stop, which clears m_.
 */
#include "test_owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "log.h"
#include "matrix_lock.h"

namespace {

// The whole word must be a number: 12x stops at the x and is refused. errno is cleared first
// because strtoll sets it on overflow but leaves an old value in place on success.
bool parse_int(const std::string& s, long long lo, long long hi, long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The pixel as hex of its bytes in memory order.
bool parse_pixel(const std::string& s, int bytes, uint8_t* out) {
  if (static_cast<int>(s.size()) != bytes * 2) return false;
  for (int i = 0; i < bytes; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = s[static_cast<size_t>(i * 2 + k)];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      // The first digit is the high half of the byte: 8f gives 8 * 16 + 15 = 143.
      v = v * 16 + static_cast<unsigned>(d);
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

// write may take fewer bytes than asked, so the loop moves on by what was taken. A return of 0
// counts as a failure, or the loop might never end.
bool write_all(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int TestOwner::start() {
  const int row = cfg_.width * bytes_per_pixel();
  // The resolved pitch is kept in cfg_, because the store size, fill and dump all step by it.
  if (cfg_.pitch == 0) cfg_.pitch = row;
  if (cfg_.pitch < row) {
    log_msg(LOG_ERROR, "elements_test_owner: pitch %d below the row of %d bytes", cfg_.pitch, row);
    return -22;
  }
  int r = vantrel_elements_matrix_create(&m_, cfg_.matrix.c_str());
  if (r != 0) return r;
  r = vantrel_elements_matrix_init_sync(m_);
  // The size is computed in size_t: the largest pitch and height the options admit, 1048576 x
  // 16384, are 2^34 bytes, more than a 32-bit int holds.
  if (r == 0) r = store_.create(static_cast<size_t>(cfg_.pitch) * static_cast<size_t>(cfg_.height), cfg_.frames);
  if (r != 0) {
    log_msg(LOG_ERROR, "elements_test_owner: set-up failed, r=%d (%s)", r, strerror(-r));
    // m_ is set by now, so stop also releases the new segment. If it stayed, the next start on
    // this path would fail, as create demands a key not yet in use.
    stop();
    return r;
  }
  MatrixLock lock(m_);
  m_->width = cfg_.width;
  m_->height = cfg_.height;
  m_->fields = cfg_.fields ? 1 : 0;
  m_->rate_num = cfg_.rate_num;
  m_->rate_den = cfg_.rate_den;
  m_->format = cfg_.format;
  m_->frame_count = cfg_.frames;
  for (int i = 0; i < cfg_.frames; ++i) {
    auto& f = m_->frames[i];
    f.pitch = cfg_.pitch;
    host_frame_desc_write(f.ipc_handle, store_.desc(i));
    f.allocated = 1;
  }
  m_->tick_time = vantrel_elements_matrix_now_ns();
  return 0;
}

void TestOwner::stop() {
  store_.remove();
  // The destructor calls stop again after an explicit stop; the null m_ then prevents a second
  // release.
  if (m_) vantrel_elements_matrix_release(m_);
  m_ = nullptr;
}

std::string TestOwner::command(const std::string& line, bool* quit) {
  auto w = words(line);
  if (w.empty()) return "error empty line";
  const std::string& cmd = w[0];
  // Finding the word also skips blanks before it: a line of two blanks and "tick 5" leaves " 5" as
  // the arguments.
  std::string rest = line.substr(line.find(cmd) + cmd.size());
  if (cmd == "fill") return fill(rest);
  if (cmd == "tick") return tick(rest);
  if (cmd == "dump") return dump(rest);
  if (cmd == "stat" && w.size() == 1) return stat();
  if (cmd == "quit" && w.size() == 1) {
    *quit = true;
    return "ok";
  }
  return "error unknown command [" + line + "]";
}

std::string TestOwner::fill(const std::string& args) {
  auto w = words(args);
  long long out = 0, sample = 0;
  uint8_t pixel[8];
  if (w.size() != 3 || !parse_int(w[0], 0, MATRIX_TABLE_SIZE - 1, &out) ||
      !parse_pixel(w[1], bytes_per_pixel(), pixel) || !parse_int(w[2], -32768, 32767, &sample))
    return "error usage: fill OUT PIXEL SAMPLE";
  int idx = vantrel_elements_matrix_frame_get_free(m_);
  if (idx < 0) return "error no free frame (" + std::to_string(idx) + ")";
  uint8_t* base = store_.frame(idx);
  const int bpp = bytes_per_pixel();
  for (int y = 0; y < cfg_.height; ++y) {
    uint8_t* row = base + static_cast<size_t>(y) * static_cast<size_t>(cfg_.pitch);
    // Only width pixels are written; the bytes from there up to the pitch stay as they are.
    for (int x = 0; x < cfg_.width; ++x) memcpy(row + x * bpp, pixel, static_cast<size_t>(bpp));
  }
  auto& audio = m_->frames[idx].audio;
  for (auto& s : audio)
    for (auto& c : s) c = static_cast<int16_t>(sample);
  // Published last, once picture and audio are complete, so whoever follows the output entry does
  // not meet a half-filled frame.
  int r = vantrel_elements_matrix_owner_set_output(m_, static_cast<int>(out), idx);
  if (r != 0) return "error publish failed (" + std::to_string(r) + ")";
  return "ok " + std::to_string(idx);
}

std::string TestOwner::tick(const std::string& args) {
  if (cfg_.auto_tick) return "error ticks are automatic";
  auto w = words(args);
  long long n = 1;
  if (w.size() > 1 || (w.size() == 1 && !parse_int(w[0], 1, 1000000, &n))) return "error usage: tick [N]";
  int64_t counter = 0;
  for (long long i = 0; i < n; ++i) counter = vantrel_elements_matrix_owner_tick(m_);
  return "ok " + std::to_string(counter);
}

std::string TestOwner::dump(const std::string& args) {
  auto w = words(args);
  long long in = 0;
  if (w.size() != 2 || !parse_int(w[0], 0, MATRIX_TABLE_SIZE - 1, &in)) return "error usage: dump IN FILE";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Polls about every 5 ms for up to 2 seconds. The inner scope drops the lock before the sleep,
  // so an element can publish its frame in between.
  for (;;) {
    {
      // Held through the write, so the frame cannot be replaced under it.
      MatrixLock lock(m_);
      if (lock.result()) return "error lock failed";
      int idx = m_->inputs[in];
      if (idx >= 0 && idx < cfg_.frames) {
        int fd = open(w[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return "error open " + w[1] + ": " + strerror(errno);
        bool ok = true;
        const size_t row = static_cast<size_t>(cfg_.width) * static_cast<size_t>(bytes_per_pixel());
        // The file gets the rows without their pitch padding, then the audio block. At 4 bytes per
        // pixel and a width of 1920 each row is 7680 bytes, whatever the pitch.
        for (int y = 0; y < cfg_.height && ok; ++y)
          ok = write_all(fd, store_.frame(idx) + static_cast<size_t>(y) * static_cast<size_t>(cfg_.pitch), row);
        if (ok) ok = write_all(fd, m_->frames[idx].audio, MATRIX_AUDIO_BYTES);
        int e = errno;
        if (close(fd) != 0) ok = false;
        if (!ok) return "error write " + w[1] + ": " + strerror(e);
        // Taken only after the file is written and closed, so a failed dump does not take the
        // input.
        vantrel_elements_matrix_owner_take_input(m_, static_cast<int>(in));
        return "ok " + std::to_string(idx);
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return "error timeout";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string TestOwner::stat() {
  MatrixLock lock(m_);
  if (lock.result()) return "error lock failed";
  std::string s = "ok refcounts=";
  for (int i = 0; i < cfg_.frames; ++i) s += (i ? "," : "") + std::to_string(m_->frames[i].refcount);
  s += " apps=";
  bool first = true;
  for (const auto& a : m_->apps) {
    if (a.pid == 0) continue;
    s += (first ? "" : ",") + std::to_string(a.pid) + ":" + std::to_string(a.frames_held);
    first = false;
  }
  return s;
}

void TestOwner::run_auto_tick(const std::atomic<int>& stop) {
  const int64_t num = static_cast<int64_t>(cfg_.rate_num) * (cfg_.fields ? 2 : 1);
  // At 25/1 this is 1 * 1000000000 / 25 = 40000000 ns, and half of that with fields. A zero
  // numerator or denominator falls back to 40 ms, which also avoids dividing by zero.
  const int64_t period = num > 0 && cfg_.rate_den > 0 ? cfg_.rate_den * 1000000000LL / num : 40000000LL;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (stop.load() == 0) {
    // Each deadline is counted from the previous deadline, not from the wake-up, so small delays
    // do not add up. After a long stall the past deadlines return at once and the missed ticks
    // follow in a burst.
    int64_t ns = next.tv_nsec + period;
    next.tv_sec += ns / 1000000000LL;
    next.tv_nsec = ns % 1000000000LL;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    vantrel_elements_matrix_owner_tick(m_);
  }
}
