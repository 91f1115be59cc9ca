// A fixed set of worker threads that split the rows of a picture: the CPU
// launchers run one blend over all cores and return when every row is done.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class RowPool {
 public:
  // threads counts the caller, which works too; 0 means one per core.
  explicit RowPool(int threads);
  ~RowPool();
  RowPool(const RowPool&) = delete;
  RowPool& operator=(const RowPool&) = delete;

  int threads() const { return static_cast<int>(workers_.size()) + 1; }
  // Calls fn(begin, end) on ranges that cover [0, rows) once; returns when
  // all are done. One run at a time.
  void run(int rows, const std::function<void(int, int)>& fn);

 private:
  void worker();
  void work_chunks();

  std::vector<std::thread> workers_;
  std::mutex run_mutex_;  // one run at a time
  std::mutex mutex_;
  std::condition_variable start_cv_;
  std::condition_variable done_cv_;
  const std::function<void(int, int)>* fn_ = nullptr;
  int rows_ = 0;
  int chunk_ = 1;
  std::atomic<int> next_{0};
  int busy_ = 0;             // workers still inside the current run
  unsigned generation_ = 0;  // advanced once per run
  bool stop_ = false;
};
