// A few threads that run tasks in the background, with at most a bounded number of tasks waiting or
// running at once, so that what each task holds (an open file) stays bounded however many are given.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pare::ctl {

class work_pool {
 public:
  // `workers` threads, each taking one task at a time; at most 2 * `workers` tasks waiting or
  // running. With `workers` below 2 there are no threads: run() runs the task before it returns.
  explicit work_pool(unsigned workers);
  // Drops the tasks not started and waits for the ones running.
  ~work_pool();
  work_pool(const work_pool&) = delete;
  work_pool& operator=(const work_pool&) = delete;

  // Hands `task` to a worker, first waiting while the pool is full; `go_on` is asked every tenth of
  // a second meanwhile, and when it says false the task is not run and false is returned.
  bool run(std::function<void()> task, const std::function<bool()>& go_on);
  // Waits until every task handed over has ended, asking `go_on` every tenth of a second; once it
  // says false, the tasks not started are dropped, and false is returned once the running ones
  // have ended (they are to see the same stop).
  bool finish(const std::function<bool()>& go_on);
  // Tasks ended so far.
  size_t ended() const;

 private:
  void work();
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> waiting_;
  size_t running_ = 0, ended_ = 0, limit_ = 0;
  bool quitting_ = false;
};

// How many threads measure stripping: one for each core, at least 2, at most 16 (a bound on the
// programs and open files at once). Each runs a strip program on a private copy: starting it and its
// work take the processor far more than the disk, so every core is given one.
unsigned default_workers();

}  // namespace pare::ctl
