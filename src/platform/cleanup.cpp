#include "platform/cleanup.h"

#include "platform/os.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace pare {
namespace {

const int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Each slot is filled while `active` is 0 and only then marked active, so the handler never sees a
// half-written name.
struct temp_file_slot {
  volatile sig_atomic_t active;
  int dirfd;
  char name[256];
};
struct private_dir_slot {
  volatile sig_atomic_t active;
  int parent_fd;
  int dirfd;
  char name[256];
};

temp_file_slot temp_slot;
private_dir_slot dir_slot;
// Atomic (and lock-free, so the handler may read it): a front end measures strips on several
// threads, each of which notes its own child here.
std::atomic<pid_t> child_slot{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void settle() { std::atomic_signal_fence(std::memory_order_seq_cst); }

void on_ending_signal(int signal_number) {
  pid_t child = child_slot.load();
  if (child > 0) {
    // The child may be writing into the private folder; it must be gone before the folder goes,
    // and so must anything it started (it leads a process group of its own).
    if (::kill(-child, SIGKILL) != 0) ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (temp_slot.active) ::unlinkat(temp_slot.dirfd, temp_slot.name, 0);
  if (dir_slot.active) {
    // The system's own calls: building them only fills a struct, which is safe here.
    remove_directory_entries(os_defaults(), dir_slot.dirfd);
    ::unlinkat(dir_slot.parent_fd, dir_slot.name, AT_REMOVEDIR);
  }
  // Ends the process the way the signal would have: the default action, once the handler returns
  // and the signal is no longer held.
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  ::raise(signal_number);
}

void fill_signal_set(sigset_t* set) {
  sigemptyset(set);
  for (int s : handled_signals) sigaddset(set, s);
}

}  // namespace

void cleanup_install_signal_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_ending_signal;
  fill_signal_set(&action.sa_mask);
  for (int s : handled_signals) {
    struct sigaction current;
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

namespace {

// Copies `name` into a slot's buffer; false (the slot stays inactive) when it does not fit.
bool copy_slot_name(char (&slot)[256], const char* name) {
  size_t len = std::strlen(name);
  if (len >= sizeof slot) return false;
  std::memcpy(slot, name, len + 1);
  return true;
}

}  // namespace

void cleanup_note_temp_file(int dirfd, const char* name) {
  temp_slot.active = 0;
  settle();
  if (!copy_slot_name(temp_slot.name, name)) return;
  temp_slot.dirfd = dirfd;
  settle();
  temp_slot.active = 1;
}

void cleanup_forget_temp_file() {
  temp_slot.active = 0;
  settle();
}

void cleanup_note_private_dir(int parent_fd, const char* name, int dirfd) {
  dir_slot.active = 0;
  settle();
  if (!copy_slot_name(dir_slot.name, name)) return;
  dir_slot.parent_fd = parent_fd;
  dir_slot.dirfd = dirfd;
  settle();
  dir_slot.active = 1;
}

void cleanup_forget_private_dir() {
  dir_slot.active = 0;
  settle();
}

void cleanup_note_child(pid_t pid) {
  child_slot.store(pid);
  settle();
}

void cleanup_forget_child() {
  child_slot.store(0);
  settle();
}

cleanup_signals_held::cleanup_signals_held() {
  sigset_t held;
  fill_signal_set(&held);
  ::sigprocmask(SIG_BLOCK, &held, &saved_);
}

cleanup_signals_held::~cleanup_signals_held() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace pare
