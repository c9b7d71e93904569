// parectl: plans with the library, asks, runs the helper as a child with exactly the plan's arguments,
// shows its progress and sums up.
//
//   command_line  options, languages and architectures as people name them, roots checked
//   plan          the read-only scan: what each kind of work would free, per bundle
//   child         the helper's arguments, the child process, its records
//   result        the records accounted against the plan; free space before and after
//   progress      the status line
//   report        the plan, the list, the summary, JSON
#include "parectl/child.h"
#include "parectl/command_line.h"
#include "parectl/plan.h"
#include "parectl/progress.h"
#include "parectl/report.h"
#include "parectl/result.h"
#include "parectl/suggest.h"
#include "platform/cleanup.h"
#include "platform/os.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>

namespace pare::ctl {
namespace {

enum exit_status { done = 0, unchanged = 1, bad_usage = 2, partly_done = 3, helper_trouble = 4, interrupted = 130 };

volatile std::sig_atomic_t interrupts = 0;
void on_interrupt(int) { interrupts = interrupts + 1; }

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a read of the answer to the prompt ends on Ctrl-C
  ::sigaction(SIGINT, &action, nullptr);
}

// While the scan measures strips on several threads, each with a strip program and a private
// folder of its own, the ending signals stop the scan like Ctrl-C: every worker then ends its own
// program and removes its own folder (the cleanup handler knows only one of each), and the signal
// takes effect once the scan has returned.
volatile std::sig_atomic_t ending_signal = 0;
void on_ending_signal_while_scanning(int signal_number) {
  ending_signal = signal_number;
  interrupts = interrupts + 1;
}

class ending_signals_stop_the_scan {
 public:
  ending_signals_stop_the_scan() {
    struct sigaction action {};
    action.sa_handler = on_ending_signal_while_scanning;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(signals_); ++i) {
      // One the caller chose to ignore stays ignored.
      ::sigaction(signals_[i], nullptr, &saved_[i]);
      if (saved_[i].sa_handler != SIG_IGN) ::sigaction(signals_[i], &action, nullptr);
    }
  }
  ~ending_signals_stop_the_scan() {
    for (size_t i = 0; i < std::size(signals_); ++i) ::sigaction(signals_[i], &saved_[i], nullptr);
    if (ending_signal != 0) ::raise(ending_signal);
  }
  ending_signals_stop_the_scan(const ending_signals_stop_the_scan&) = delete;
  ending_signals_stop_the_scan& operator=(const ending_signals_stop_the_scan&) = delete;

 private:
  const int signals_[3] = {SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction saved_[3];
};

std::string home_folder() {
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

bool wants(when w, bool automatic) { return w == when::always || (w == when::automatic && automatic); }

// Asks on the terminal. True for an answer that begins with y.
bool confirmed(FILE* prompt_to) {
  std::fputs("Proceed? [y/N] ", prompt_to);
  std::fflush(prompt_to);
  char answer[64];
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) {
    std::fputc('\n', prompt_to);
    return false;
  }
  return answer[0] == 'y' || answer[0] == 'Y';
}

void print_json(const nlohmann::json& doc) {
  std::cout << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

// Reads the helper's records and messages until it ends, handling Ctrl-C: once asks it to stop
// after the current item, twice ends it. Returns its wait status; `ended` tells whether we ended it.
int follow_helper(helper_process& helper, record_accounting& accounting, progress_line& progress, uint64_t* bytes_done,
                  run_result* r, bool* ended) {
  record_parser records;
  log_parser messages;
  char buffer[1 << 16];
  bool asked = false;
  int handled_interrupts = 0;
  bool output_open = true, log_open = true;
  while (output_open || log_open) {
    if (interrupts > handled_interrupts) {
      handled_interrupts = interrupts;
      if (!r->interrupted) progress.say("stopping after the current item\xe2\x80\xa6 (Ctrl-C again ends it now)");
      r->interrupted = true;
      if (!asked) {
        helper.ask_to_stop();
        asked = true;
      }
      if (handled_interrupts >= 2 && !*ended) {
        helper.end();
        *ended = true;
        progress.say("ending the helper now");
      }
    }
    struct pollfd pfd[2] = {{output_open ? helper.output() : -1, POLLIN, 0}, {log_open ? helper.log() : -1, POLLIN, 0}};
    int ready = ::poll(pfd, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      progress.update(*bytes_done, r->items_done, "");
      continue;
    }
    if (pfd[1].revents != 0) {
      ssize_t n = ::read(helper.log(), buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) log_open = false;
      if (n > 0) {
        messages.feed(
            buffer, static_cast<size_t>(n),
            [&](int priority, const std::string& text) { accounting.add_message(priority, text); },
            [&](const std::string& item, const std::string& destination) {
              r->trashed.emplace_back(item, destination);
            });
      }
    }
    if (pfd[0].revents == 0) continue;
    ssize_t n = ::read(helper.output(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      output_open = false;
      continue;
    }
    std::string last;
    records.feed(buffer, static_cast<size_t>(n), [&](const std::string& path, uint64_t count) {
      *bytes_done += accounting.add(path, count);
      last = path;
    });
    progress.update(*bytes_done, r->items_done, last);
  }
  return helper.wait();
}

// Runs the helper once for the whole plan, accounting the records as they come. Returns the exit
// status.
int run_helper(const std::string& program, const plan& p, const ctl_options& o, const style& s, run_result* r) {
  record_accounting accounting(p, o.trash, r);
  uint64_t total_bytes = 0, total_items = p.items.size();
  for (const figures& f : p.totals) total_bytes += f.bytes;
  progress_line progress(stderr, wants(o.progress, ::isatty(STDERR_FILENO) != 0), s.color, total_bytes, total_items);
  std::vector<std::string> bundles;
  for (const bundle_info& b : p.bundles) bundles.push_back(b.path);
  progress.set_places(p.roots, std::move(bundles));
  uint64_t bytes_done = 0;
  bool ended = false;
  int outcome = done;
  helper_process helper;
  std::string error;
  if (!helper.start(program, helper_arguments(p, o), &error)) {
    progress.clear();
    std::fprintf(stderr, "parectl: %s\n", error.c_str());
    r->helper_failed = true;
    r->helper_failure = error;
    outcome = helper_trouble;
  } else {
    int status = follow_helper(helper, accounting, progress, &bytes_done, r, &ended);
    // However it ended after being told to end, it was told to.
    if (!ended && (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
      r->helper_failed = true;
      r->helper_failure = status >= 0 && WIFSIGNALED(status)
                              ? std::string("ended by signal ") + std::to_string(WTERMSIG(status))
                              : "exit status " + std::to_string(WEXITSTATUS(status));
      outcome = helper_trouble;
    }
  }
  progress.clear();
  accounting.finish();
  if (r->errors > 0)
    std::fprintf(stderr, "parectl: the helper reported %" PRIu64 " error%s; they are in the summary\n", r->errors,
                 r->errors == 1 ? "" : "s");
  if (outcome != done) return outcome;
  if (r->interrupted) return interrupted;
  return r->not_done.empty() && r->unplanned_records == 0 ? done : partly_done;
}

// A closed standard descriptor would be taken by the next pipe or file opened, which the helper then
// loses (stdin: it could no longer be stopped) or which our output would go into.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

// A --skip-bundle that no bundle under the roots has protects nothing: most likely a typo.
bool skip_bundles_found(const plan& p, const ctl_options& o) {
  for (const std::string& id : o.skip_bundles) {
    if (std::binary_search(p.bundle_identifiers.begin(), p.bundle_identifiers.end(), id)) continue;
    std::fprintf(stderr, "parectl: no bundle under the folders given has the identifier %s", quoted_path(id).c_str());
    std::vector<std::string> near = nearest_words(id, p.bundle_identifiers, 3);
    for (size_t i = 0; i < near.size(); ++i)
      std::fprintf(stderr, "%s%s", i == 0 ? " (did you mean " : " or ", quoted_path(near[i]).c_str());
    std::fputs(near.empty() ? "; nothing was changed\n" : "?); nothing was changed\n", stderr);
    return false;
  }
  return true;
}

// Scans with a status line on standard error when it is a terminal.
plan scan_showing_progress(const ctl_options& o) {
  progress_line line(stderr, wants(o.progress, ::isatty(STDERR_FILENO) != 0), false, 0, 0);
  line.set_places(o.roots, {});
  ending_signals_stop_the_scan stopping;
  plan p = make_plan(o, &interrupts, [&](const scan_progress& figures) { line.update_scan(figures); });
  line.clear();
  return p;
}

int run(int argc, char** argv) {
  ctl_options o;
  std::string text;
  switch (parse_ctl_command_line(argc, argv, home_folder(), &o, &text)) {
    case parse_outcome::printed:
      std::fputs(text.c_str(), stdout);
      return done;
    case parse_outcome::refused:
      std::fputs(text.c_str(), stderr);
      return bad_usage;
    case parse_outcome::run:
      break;
  }
  // Ended while a strip's saving is being measured, the private copy and its program go first; Ctrl-C
  // is ours to interpret.
  cleanup_install_signal_handlers();
  install_interrupt_handler();
  style s;
  s.color = wants(o.color, ::isatty(STDOUT_FILENO) != 0 && std::getenv("NO_COLOR") == nullptr) &&
            !(o.color == when::automatic && std::getenv("NO_COLOR") != nullptr);
  s.width = terminal_width(STDOUT_FILENO);

  const std::string program = o.pare_path.empty() ? default_helper_path() : o.pare_path;
  if (!o.dry_run && ::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "parectl: can't run the helper %s: %s\n", program.c_str(), std::strerror(errno));
    return helper_trouble;
  }

  plan p = scan_showing_progress(o);
  if (p.interrupted) {
    std::fputs("parectl: stopped while scanning; nothing was changed\n", stderr);
    return interrupted;
  }
  if (!skip_bundles_found(p, o)) return bad_usage;
  // What the scan could not see, or found it cannot do, is in the plan; the run is then partial.
  const bool partial_plan = !p.unreadable.empty() || !p.blocked.empty();
  FILE* human = o.json ? stderr : stdout;
  if (o.list)
    print_list(stdout, p, o.nul);
  else if (!o.json)
    print_plan(stdout, p, o, s);
  if (o.dry_run || p.items.empty()) {
    if (o.json) print_json(to_json(p, nullptr));
    if (p.items.empty() && !o.dry_run) std::fputs("Nothing to do.\n", human);
    return partial_plan ? partly_done : done;
  }
  if (!o.yes) {
    if (::isatty(STDIN_FILENO) == 0) {
      if (o.json) print_json(to_json(p, nullptr));
      std::fputs("parectl: nothing was changed; add --yes to proceed\n", stderr);
      return unchanged;
    }
    if (o.json || o.list) print_plan(stderr, p, o, s);
    if (!confirmed(o.json || o.list ? stderr : stdout)) {
      std::fputs("Nothing was changed.\n", human);
      return interrupts > 0 ? interrupted : unchanged;
    }
    if (interrupts > 0) return interrupted;
  }

  std::vector<std::string> places = o.roots;
  places.insert(places.end(), o.files.begin(), o.files.end());
  run_result r;
  r.volumes = measure_volumes(places);
  int status = run_helper(program, p, o, s, &r);
  measure_volumes_after(&r.volumes);
  if (o.json)
    print_json(to_json(p, &r));
  else
    print_summary(stdout, p, r, s);
  return status == done && partial_plan ? partly_done : status;
}

}  // namespace
}  // namespace pare::ctl

int main(int argc, char** argv) {
  pare::ctl::fill_standard_descriptors();
  // A reader of our output that goes away must not leave the helper running unseen.
  ::signal(SIGPIPE, SIG_IGN);
  return pare::ctl::run(argc, argv);
}
