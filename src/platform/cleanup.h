// What a rewrite or a strip has made that must not outlive the process when it is told to end.
//
// While a temporary file has a name beside its target, while a private working folder exists, or
// while a child program runs, its whereabouts are noted here. SIGINT, SIGTERM, SIGHUP and SIGQUIT
// then kill the child, remove the file and the folder, and end the process with that signal's
// status, as if the handler had not been there. The handler uses only calls that are safe in it; the
// notes are plain fixed-size slots, written before a thing exists and cleared after it is gone.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace pare {

// Installs the handler for the four signals (the helper's main does this once).
void cleanup_install_signal_handlers();

// The named temporary file `name` in `dirfd`. Names longer than 255 bytes are not noted.
void cleanup_note_temp_file(int dirfd, const char* name);
void cleanup_forget_temp_file();

// The private folder `name` in `parent_fd`, open as `dirfd`: emptied and removed by the handler.
void cleanup_note_private_dir(int parent_fd, const char* name, int dirfd);
void cleanup_forget_private_dir();

// The child program now running; the handler kills it and waits for it before removing anything.
void cleanup_note_child(pid_t pid);
void cleanup_forget_child();

// Holds the four signals back for as long as it lives: a step that must not be cut in two (an
// exchange and its check) runs inside one; a signal that came meanwhile acts when it ends.
class cleanup_signals_held {
 public:
  cleanup_signals_held();
  ~cleanup_signals_held();
  cleanup_signals_held(const cleanup_signals_held&) = delete;
  cleanup_signals_held& operator=(const cleanup_signals_held&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace pare
