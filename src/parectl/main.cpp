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
#include "platform/cleanup.h"
#include "platform/os.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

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

// Reads one helper's records until it ends, handling Ctrl-C: once asks it to stop after the current
// item, twice ends it. Returns its wait status; `ended` tells whether we ended it.
int follow_helper(helper_process& helper, record_accounting& accounting, progress_line& progress, uint64_t* bytes_done,
                  run_result* r, int* handled_interrupts, bool* ended) {
  record_parser parser;
  char buffer[1 << 16];
  bool asked = false;
  for (;;) {
    if (interrupts > *handled_interrupts || (r->interrupted && !asked)) {
      *handled_interrupts = interrupts;
      if (!r->interrupted) progress.say("stopping after the current item\xe2\x80\xa6 (Ctrl-C again ends it now)");
      r->interrupted = true;
      if (!asked) {
        helper.ask_to_stop();
        asked = true;
      }
      if (*handled_interrupts >= 2 && !*ended) {
        helper.end();
        *ended = true;
        progress.say("ending the helper now");
      }
    }
    struct pollfd pfd {
      helper.output(), POLLIN, 0
    };
    int ready = ::poll(&pfd, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      progress.update(*bytes_done, r->items_done, "");
      continue;
    }
    ssize_t n = ::read(helper.output(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string last;
    parser.feed(buffer, static_cast<size_t>(n), [&](const std::string& path, uint64_t count) {
      *bytes_done += accounting.add(path, count);
      last = path;
    });
    progress.update(*bytes_done, r->items_done, last);
  }
  return helper.wait();
}

// Runs the helper as many times as the plan needs (one run unless its arguments are too long),
// accounting the records as they come. Returns the exit status.
int run_helper(const std::string& program, const plan& p, const ctl_options& o, const style& s, run_result* r) {
  record_accounting accounting(p, o.trash, r);
  uint64_t total_bytes = 0, total_items = p.items.size();
  for (const figures& f : p.totals) total_bytes += f.bytes;
  progress_line progress(stderr, wants(o.progress, ::isatty(STDERR_FILENO) != 0), s.color, total_bytes, total_items);
  uint64_t bytes_done = 0;
  int handled_interrupts = 0;
  bool ended = false;
  int outcome = done;
  const std::vector<std::vector<std::string>> runs = helper_runs(p, o, default_argument_budget);
  if (runs.empty()) {
    std::fputs(
        "parectl: the plan needs more arguments than the helper can be given at once; nothing was "
        "changed: give fewer roots, or folders further down\n",
        stderr);
    r->helper_failed = true;
    r->helper_failure = "too many arguments";
    return helper_trouble;
  }
  for (const std::vector<std::string>& args : runs) {
    if (r->interrupted) break;  // a stop holds for the runs not yet started
    helper_process helper;
    std::string error;
    if (!helper.start(program, args, &error)) {
      progress.clear();
      std::fprintf(stderr, "parectl: %s\n", error.c_str());
      r->helper_failed = true;
      r->helper_failure = error;
      outcome = helper_trouble;
      break;
    }
    int status = follow_helper(helper, accounting, progress, &bytes_done, r, &handled_interrupts, &ended);
    if (ended) break;  // however it ended, it was told to
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      r->helper_failed = true;
      r->helper_failure = WIFSIGNALED(status) ? std::string("ended by signal ") + std::to_string(WTERMSIG(status))
                                              : "exit status " + std::to_string(WEXITSTATUS(status));
      outcome = helper_trouble;
      break;
    }
  }
  progress.clear();
  accounting.finish();
  if (outcome != done) return outcome;
  if (r->interrupted) return interrupted;
  return r->not_done.empty() ? done : partly_done;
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

  plan p = make_plan(o, &interrupts);
  if (p.interrupted) {
    std::fputs("parectl: stopped while scanning; nothing was changed\n", stderr);
    return interrupted;
  }
  FILE* human = o.json ? stderr : stdout;
  if (o.list)
    print_list(stdout, p, o.nul);
  else if (!o.json)
    print_plan(stdout, p, o, s);
  if (o.dry_run || p.items.empty()) {
    if (o.json) print_json(to_json(p, nullptr));
    if (p.items.empty() && !o.dry_run) std::fputs("Nothing to do.\n", human);
    return done;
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
  return status;
}

}  // namespace
}  // namespace pare::ctl

int main(int argc, char** argv) {
  // A reader of our output that goes away must not leave the helper running unseen.
  ::signal(SIGPIPE, SIG_IGN);
  return pare::ctl::run(argc, argv);
}
