#pragma once

#include "walk/context.h"

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace pare {

// The first page of one executable, read by a head_reader while the walk goes on.
struct head_read {
  int fd = -1;                // the open file; its owner keeps it open until `done`
  uint64_t size = 0;          // its size, as examined
  bool ask_for_gaps = false;  // a universal file is to be read further: ask for what its rewrite reads
  // Set by the reader, to be looked at only once `done`:
  bool read = false;  // the first four bytes were read, into `magic`
  uint32_t magic = 0;
  bool cached_pages = false;  // pages it brought in are still in the cache (advise_read_done them)
  std::atomic<bool> done = false;
  std::atomic<bool> dropped = false;  // not wanted any more (a stop): read only if already begun
  bool asked_of_disk = false;         // the reader's own
};

// Reads the first page of executables whose first bytes are not in memory, on a thread of its own:
// all that were asked for since it last looked are asked of the disk at once, then read in the
// order asked. The walk that asks neither waits for the disk nor spends its own time asking it for
// the pages (on a virtual disk each request the walk made cost it more than the walk's work on the
// file); it only waits, when it comes to a file, for a read not yet done.
//
// What is read once and not again goes from the cache at once, as a read without caching would.
// For a universal file that is to be rewritten, the reader also asks for the parts past its first
// page that the rewrite reads to see what changes.
class head_reader {
 public:
  // Null when no thread could be started: the caller reads for itself.
  static std::unique_ptr<head_reader> start(const os_calls& os);
  ~head_reader();  // every read asked for is done first
  head_reader(const head_reader&) = delete;
  head_reader& operator=(const head_reader&) = delete;

  void ask(head_read* job);
  void wait(const head_read& job);
  // The job is not wanted any more: its read is left out unless already begun. Returns once the
  // reader is done with it.
  void drop(head_read* job);

 private:
  explicit head_reader(const os_calls& os) : budget_(os), cx_{os, quiet_, budget_} {}
  void serve();
  void read_one(head_read* job);

  quiet_channel quiet_;
  directory_budget budget_;
  context cx_;  // for reading a universal file's table, saying nothing
  std::mutex lock_;
  std::condition_variable asked_, finished_;
  std::deque<head_read*> queue_;
  bool idle_ = false, waited_for_ = false, ending_ = false;
  std::thread thread_;
};

}  // namespace pare
