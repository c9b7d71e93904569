/*
 * Runs tasks on a fixed set of threads, or in the caller when there are none. One mutex guards the
 * queue, the counts and the quitting flag, and one condition variable announces each change to
 * them. run() appends to the queue, work() takes from its front and counts, and finish() waits
 * until nothing is queued or running.
 */
#include "parectl/work_pool.h"

#include <algorithm>
#include <chrono>

namespace pare::ctl {

namespace {
constexpr std::chrono::milliseconds tick(100);
}  // namespace

// hardware_concurrency() may return 0 when the count is unknown; the clamp turns that into 2.
unsigned default_workers() { return std::clamp(std::thread::hardware_concurrency(), 2u, 16u); }

work_pool::work_pool(unsigned workers) {
  if (workers < 2) return;
  limit_ = 2 * static_cast<size_t>(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

work_pool::~work_pool() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    quitting_ = true;
    // work() leaves only on an empty queue, so without this the join would wait for tasks not yet
    // started.
    waiting_.clear();
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool work_pool::run(std::function<void()> task, const std::function<bool()>& go_on) {
  if (threads_.empty()) {
    if (!go_on()) return false;
    task();
    std::lock_guard<std::mutex> hold(mutex_);
    ++ended_;
    return true;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  while (waiting_.size() + running_ >= limit_) {
    // go_on is the caller's code: it runs unlocked so that workers can go on ending tasks
    // meanwhile.
    hold.unlock();
    if (!go_on()) return false;
    hold.lock();
    changed_.wait_for(hold, tick, [&] { return waiting_.size() + running_ < limit_; });
  }
  waiting_.push_back(std::move(task));
  hold.unlock();
  changed_.notify_all();
  return true;
}

bool work_pool::finish(const std::function<bool()>& go_on) {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!waiting_.empty() || running_ > 0) {
    hold.unlock();
    const bool going = go_on();
    hold.lock();
    if (!going) {
      // The running ones see the same stop; what they use must outlive them.
      waiting_.clear();
      changed_.wait(hold, [&] { return running_ == 0; });
      return false;
    }
    changed_.wait_for(hold, tick, [&] { return waiting_.empty() && running_ == 0; });
  }
  hold.unlock();
  // Asked once more, so a stop that came during the last tasks is still reported.
  return go_on();
}

size_t work_pool::ended() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return ended_;
}

void work_pool::work() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    changed_.wait(hold, [&] { return quitting_ || !waiting_.empty(); });
    if (waiting_.empty()) return;  // quitting, with nothing left to start
    std::function<void()> task = std::move(waiting_.front());
    waiting_.pop_front();
    // Raised under the same lock as the pop, so finish() cannot see an empty queue and nothing
    // running while this task is in hand.
    ++running_;
    hold.unlock();
    task();
    hold.lock();
    --running_;
    ++ended_;
    changed_.notify_all();
  }
}

}  // namespace pare::ctl
