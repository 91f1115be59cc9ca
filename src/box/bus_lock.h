// The bus lock: one recursive mutex per bus. It remembers how long it was
// held at most (outermost lock to outermost unlock, steady clock), so the
// benchmarks can show what a bus operation costs everybody else. Work that
// needs no lock but must follow what was done under it (the as-run append,
// starting a job's thread) is asked for under the lock with later() and
// done by the thread that ends the outermost hold, right after it released
// the mutex: the others never wait for a system call they do not need.
// The log lines of a hold are such work too: kept while it lasts and
// queued after it, in the order of the holds.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "log.h"

class BusLock {
 public:
  void lock() {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    mutex_.lock();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    if (depth_++ == 0) begin_hold();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    if (depth_++ == 0) begin_hold();
    return true;
  }
  void unlock() {
    bool later = false, lines = false;
    if (--depth_ == 0) {
      later = later_;
      later_ = false;
      lines = keep_lines();
      int64_t held = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since_)
                         .count();
      int64_t seen = longest_ns_.load(std::memory_order_relaxed);
      while (held > seen && !longest_ns_.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
      }
    }
    mutex_.unlock();
    if (lines) queue_lines();
    if (later && after_) after_(arg_);
  }

  // What later() runs (set once, before the lock is shared).
  void set_after_release(void (*fn)(void*), void* arg) {
    after_ = fn;
    arg_ = arg;
  }
  // Under the lock: run the after-release work once this hold ends.
  void later() { later_ = true; }

  // True while another thread waits for the lock (or is about to take it):
  // work done in steps lets it go first.
  bool contended() const { return waiting_.load(std::memory_order_relaxed) > 0; }

  // Longest hold since the last reset, in nanoseconds.
  int64_t longest_hold_ns() const { return longest_ns_.load(std::memory_order_relaxed); }
  void reset_longest_hold() { longest_ns_.store(0, std::memory_order_relaxed); }

 private:
  void begin_hold() {
    since_ = std::chrono::steady_clock::now();
    log_keep_begin();
  }
  // Under the mutex, at the end of the outermost hold: this hold's lines
  // join those of holds not yet queued; true when there are some.
  bool keep_lines() {
    std::string mine;
    log_keep_end(&mine);
    if (mine.empty()) return false;
    std::lock_guard<std::mutex> g(lines_lock_);
    if (lines_.empty())
      lines_.swap(mine);
    else
      lines_ += mine;
    return true;
  }
  // After the release: queues the lines kept so far. lines_write_lock_
  // keeps two releasing threads' lines in the order of their holds; the
  // next holder meanwhile waits at most for a swap of lines_lock_.
  void queue_lines() {
    std::lock_guard<std::mutex> w(lines_write_lock_);
    std::string text;
    {
      std::lock_guard<std::mutex> g(lines_lock_);
      text.swap(lines_);
    }
    log_queue_kept(&text);
  }

  std::recursive_mutex mutex_;
  int depth_ = 0;       // touched only by the thread that holds mutex_
  bool later_ = false;  // likewise
  void (*after_)(void*) = nullptr;
  void* arg_ = nullptr;
  std::chrono::steady_clock::time_point since_;
  std::atomic<int64_t> longest_ns_{0};
  std::atomic<int> waiting_{0};
  std::mutex lines_lock_;
  std::string lines_;  // kept lines of ended holds, not yet queued
  std::mutex lines_write_lock_;
};

using BusGuard = std::lock_guard<BusLock>;
