// The bus lock: one recursive mutex per bus. It remembers how long it was
// held at most (outermost lock to outermost unlock, steady clock), so the
// benchmarks can show what a bus operation costs everybody else. Work that
// needs no lock but must follow what was done under it (the as-run append,
// starting a job's thread) is asked for under the lock with later() and
// done by the thread that ends the outermost hold, right after it released
// the mutex: the others never wait for a system call they do not need.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

class BusLock {
 public:
  void lock() {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    mutex_.lock();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    if (depth_++ == 0) since_ = std::chrono::steady_clock::now();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    if (depth_++ == 0) since_ = std::chrono::steady_clock::now();
    return true;
  }
  void unlock() {
    bool later = false;
    if (--depth_ == 0) {
      later = later_;
      later_ = false;
      int64_t held = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since_)
                         .count();
      int64_t seen = longest_ns_.load(std::memory_order_relaxed);
      while (held > seen && !longest_ns_.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
      }
    }
    mutex_.unlock();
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
  std::recursive_mutex mutex_;
  int depth_ = 0;       // touched only by the thread that holds mutex_
  bool later_ = false;  // likewise
  void (*after_)(void*) = nullptr;
  void* arg_ = nullptr;
  std::chrono::steady_clock::time_point since_;
  std::atomic<int64_t> longest_ns_{0};
  std::atomic<int> waiting_{0};
};

using BusGuard = std::lock_guard<BusLock>;
