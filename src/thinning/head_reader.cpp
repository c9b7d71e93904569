#include "thinning/head_reader.h"

#include "platform/cleanup.h"
#include "thinning/fat_file.h"
#include "thinning/magic.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace pare {

namespace {

// With the first page of the universal file `fd` (`size` bytes) in memory (`n` bytes of it in
// `first_page`), asks for the parts between its slices that lie past that page: the rewrite reads
// them to see whether it changes anything. Nothing is logged: the rewrite reads the table again and
// says what is wrong with it.
void ask_for_gaps(const context& cx, int fd, const uint8_t* first_page, size_t n, uint64_t size) {
  if (n < sizeof(uint32_t) || !is_universal_magic(magic_word(first_page))) return;
  int number = fd;
  file_head known{&number, first_page, n};
  fat_layout layout;
  if (fat_read_layout(cx, descriptor_source(cx.os, &known, size), "", &layout, fat_voice::quiet) != fat_read::sound)
    return;
  std::sort(layout.slices.begin(), layout.slices.end(),
            [](const fat_slice& a, const fat_slice& b) { return a.offset < b.offset; });
  uint64_t cursor = n;
  for (const fat_slice& s : layout.slices) {
    if (s.offset > cursor) (void)cx.os.prefetch(fd, static_cast<off_t>(cursor), s.offset - cursor);
    cursor = std::max(cursor, s.offset + s.size);
  }
}

// Reads asked for before the reader is woken: a wake-up is a system call of the walk's (and, on a
// virtual machine, more), and the walk comes to a file only after many more have been found.
constexpr size_t wake_batch = 4;
constexpr size_t page_size = 4096;

}  // namespace

std::unique_ptr<head_reader> head_reader::start(const os_calls& os) {
  std::unique_ptr<head_reader> reader(new head_reader(os));
  // Started with the ending signals held, which it keeps held: they are always handled on the
  // walk's thread, which holds them itself while a step must not be cut in two (the handler would
  // otherwise run here in the middle of such a step).
  cleanup_signals_held held;
  try {
    reader->thread_ = std::thread(&head_reader::serve, reader.get());
  } catch (const std::system_error&) {
    return nullptr;
  }
  return reader;
}

head_reader::~head_reader() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> held(lock_);
    ending_ = true;
  }
  asked_.notify_one();
  thread_.join();
}

void head_reader::ask(head_read* job) {
  bool wake;
  {
    std::lock_guard<std::mutex> held(lock_);
    queue_.push_back(job);
    wake = idle_ && queue_.size() >= wake_batch;
  }
  if (wake) asked_.notify_one();
}

void head_reader::wait(const head_read& job) {
  if (job.done.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> held(lock_);
  if (idle_) asked_.notify_one();  // the few asked for since it last woke
  waited_for_ = true;
  finished_.wait(held, [&] { return job.done.load(std::memory_order_acquire); });
  waited_for_ = false;
}

void head_reader::drop(head_read* job) {
  job->dropped.store(true, std::memory_order_relaxed);
  wait(*job);
}

void head_reader::serve() {
  std::vector<head_read*> batch;
  std::unique_lock<std::mutex> held(lock_);
  for (;;) {
    if (queue_.empty()) {
      if (ending_) return;
      idle_ = true;
      asked_.wait(held, [&] { return !queue_.empty() || ending_; });
      idle_ = false;
      continue;
    }
    batch.assign(queue_.begin(), queue_.end());
    queue_.clear();
    held.unlock();
    // All asked for at once, so that the disk has them all to read together; then read in order.
    for (head_read* job : batch) {
      if (job->dropped.load(std::memory_order_relaxed)) continue;
      job->asked_of_disk = true;
      (void)cx_.os.prefetch(job->fd, 0, page_size);
    }
    for (head_read* job : batch) {
      if (!job->dropped.load(std::memory_order_relaxed))
        read_one(job);
      else if (job->asked_of_disk)
        advise_read_done(job->fd);  // what the request brought in goes, as a read's would
      std::lock_guard<std::mutex> marking(lock_);
      job->done.store(true, std::memory_order_release);
      if (waited_for_) finished_.notify_one();
    }
    held.lock();
  }
}

void head_reader::read_one(head_read* job) {
  uint8_t page[page_size];
  const os_calls& os = cx_.os;
  // The first page alone: a read-ahead would bring in what nobody reads.
  os.set_read_caching(job->fd, false);
  ssize_t n = os.read_at(job->fd, page, sizeof page, 0);
  os.set_read_caching(job->fd, true);
  job->read = n >= static_cast<ssize_t>(sizeof(uint32_t));
  if (job->read) job->magic = magic_word(page);
  if (job->read && job->ask_for_gaps && is_universal_magic(job->magic)) {
    ask_for_gaps(cx_, job->fd, page, static_cast<size_t>(n), job->size);
    job->cached_pages = true;  // read again at once by the rewrite, then dropped
    return;
  }
  advise_read_done(job->fd);
}

}  // namespace pare
