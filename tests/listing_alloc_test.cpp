// The signal handler empties the private folder; a signal may arrive while malloc holds its lock, so
// emptying a folder must not allocate. This binary counts every call into the C library's allocator.
#include "platform/os.h"
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

using namespace pare;
using namespace pare_test;

// Under a sanitizer the allocator is the sanitizer's own, and it cannot be replaced.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#define PARE_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocator_calls{0};
[[maybe_unused]] void note_call() {
  if (counting.load(std::memory_order_relaxed)) allocator_calls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#ifdef PARE_COUNT_ALLOCATIONS
// The C library calls these through their public names too, so its own allocations are counted.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);

void* malloc(size_t size) noexcept {
  note_call();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  note_call();
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) noexcept {
  note_call();
  return __libc_realloc(block, size);
}
void free(void* block) noexcept {
  note_call();
  __libc_free(block);
}
}
#endif

TEST(emptying_a_folder, allocates_nothing) {
#ifndef PARE_COUNT_ALLOCATIONS
  GTEST_SKIP() << "the allocator cannot be counted in this build";
#endif
  temp_dir tmp;
  // Several batches of the handler's buffer, and more than one pass where the file system asks.
  for (int i = 0; i < 400; ++i) write_file(tmp / ("an-entry-with-a-longer-name-" + std::to_string(i)), "");
  int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The counter sees what the C library allocates for itself: a directory stream does.
  counting = true;
  DIR* stream = ::fdopendir(::dup(fd));
  if (stream != nullptr) ::closedir(stream);
  counting = false;
  ASSERT_GT(allocator_calls.load(), 0);

  const os_calls system = os_defaults();
  allocator_calls = 0;
  counting = true;
  remove_directory_entries(system, fd);
  counting = false;
  ::close(fd);
  EXPECT_EQ(allocator_calls.load(), 0);
  EXPECT_EQ(shell_output("ls -A '" + tmp.path() + "'"), "");
}
