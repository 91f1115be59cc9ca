/*
 * Spreads one range of rows over the calling thread and the workers, which claim chunks from a
 * shared atomic counter. run sets the job fields under mutex_, advances generation_ to wake the
 * workers, claims chunks itself and returns only when busy_ is zero, so fn outlives its last use.
 */
#include "row_pool.h"

#include <algorithm>

RowPool::RowPool(int threads) {
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { worker(); });
}

RowPool::~RowPool() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stop_ = true;
  }
  start_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void RowPool::work_chunks() {
  for (;;) {
    // With 10 rows and chunks of 4 the claims give 0-4, 4-8 and 8-10; a claim at 12 ends the loop.
    int begin = next_.fetch_add(chunk_);
    if (begin >= rows_) return;
    (*fn_)(begin, std::min(rows_, begin + chunk_));
  }
}

void RowPool::worker() {
  unsigned seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(mutex_);
      // Comparing counters lets a worker that starts late still join a run already announced.
      start_cv_.wait(g, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    work_chunks();
    std::lock_guard<std::mutex> g(mutex_);
    if (--busy_ == 0) done_cv_.notify_one();
  }
}

void RowPool::run(int rows, const std::function<void(int, int)>& fn) {
  if (rows <= 0) return;
  std::lock_guard<std::mutex> one(run_mutex_);
  if (workers_.empty()) {
    fn(0, rows);
    return;
  }
  {
    std::lock_guard<std::mutex> g(mutex_);
    fn_ = &fn;
    rows_ = rows;
    // A few chunks per thread even out rows of unequal cost.
    chunk_ = std::max(1, rows / (threads() * 4));
    next_ = 0;
    busy_ = static_cast<int>(workers_.size());
    generation_++;
  }
  start_cv_.notify_all();
  work_chunks();
  std::unique_lock<std::mutex> g(mutex_);
  done_cv_.wait(g, [&] { return busy_ == 0; });
  fn_ = nullptr;
}
