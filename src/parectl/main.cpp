// parectl: plans with the library, asks, runs the helper as a child with exactly the plan's arguments,
// shows its progress and sums up.
//
//   command_line  options, languages and architectures as people name them, roots checked
//   plan          the read-only scan: what each kind of work would free, per bundle
//   child         the helper's arguments, the child process, its records
//   result        the records accounted against the plan; free space before and after
//   progress      the status line
//   report        the plan, the list, the summary, JSON
//   journal       the record every run that changes anything leaves; history and restore read it
#include "parectl/child.h"
#include "parectl/command_line.h"
#include "parectl/history.h"
#include "parectl/journal.h"
#include "parectl/json_events.h"
#include "parectl/plan.h"
#include "parectl/progress.h"
#include "parectl/report.h"
#include "parectl/result.h"
#include "parectl/suggest.h"
#include "parectl/terminal_text.h"
#include "platform/cleanup.h"
#include "parectl/seam.h"
#include "platform/os.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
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

// The ending signals (SIGTERM, SIGHUP, SIGQUIT) stop what is going on like Ctrl-C, and take effect
// once it has stopped. While the scan measures strips on several threads, each with a strip program
// and a private folder of its own, every worker then ends its own program and removes its own folder
// (the cleanup handler knows only one of each). While the helper runs or a restore puts items back,
// the item under way is finished and recorded in the journal: a run or restore ended so still says
// all it did.
volatile std::sig_atomic_t ending_signal = 0;
void on_ending_signal(int signal_number) {
  ending_signal = signal_number;
  interrupts = interrupts + 1;
}

class ending_signals_stop_like_ctrl_c {
 public:
  ending_signals_stop_like_ctrl_c() {
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(signals_); ++i) {
      // One the caller chose to ignore stays ignored.
      ::sigaction(signals_[i], nullptr, &saved_[i]);
      if (saved_[i].sa_handler != SIG_IGN) ::sigaction(signals_[i], &action, nullptr);
    }
  }
  ~ending_signals_stop_like_ctrl_c() {
    for (size_t i = 0; i < std::size(signals_); ++i) ::sigaction(signals_[i], &saved_[i], nullptr);
    if (ending_signal != 0) ::raise(ending_signal);
  }
  ending_signals_stop_like_ctrl_c(const ending_signals_stop_like_ctrl_c&) = delete;
  ending_signals_stop_like_ctrl_c& operator=(const ending_signals_stop_like_ctrl_c&) = delete;

 private:
  const int signals_[3] = {SIGTERM, SIGHUP, SIGQUIT};
  struct sigaction saved_[3];
};

std::string home_folder() {
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

bool wants(when w, bool automatic) { return w == when::always || (w == when::automatic && automatic); }

// A status line redraws itself with a carriage return and an erase to the end of the line: only on
// a terminal that knows the erase (a dumb one does not), and not when people asked for quiet.
bool status_line_fits(const ctl_options& o) {
  const char* term = std::getenv("TERM");
  bool dumb = term != nullptr && std::strcmp(term, "dumb") == 0;
  return ::isatty(STDERR_FILENO) != 0 && !dumb && !o.quiet;
}

// Where the question goes: the terminal itself, so that it is seen when standard output is piped
// (into less, or a file) and never mixed into what a program reads; standard error when there is no
// terminal to open.
struct prompt_stream {
  FILE* file = stderr;
  prompt_stream() {
    int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (FILE* tty = ::fdopen(fd, "w"); tty != nullptr)
      file = tty;
    else
      ::close(fd);
  }
  ~prompt_stream() {
    if (file != stderr) std::fclose(file);
  }
  prompt_stream(const prompt_stream&) = delete;
  prompt_stream& operator=(const prompt_stream&) = delete;
};

// Asks, restating what will be done and freed. True for an answer that begins with y.
bool confirmed(const std::string& question) {
  prompt_stream prompt;
  std::fputs(question.c_str(), prompt.file);
  std::fflush(prompt.file);
  char answer[64];
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) {
    std::fputc('\n', prompt.file);
    return false;
  }
  return answer[0] == 'y' || answer[0] == 'Y';
}

// Reads the helper's records and messages until it ends, handling Ctrl-C: once asks it to stop
// after the current item, twice ends it.
class helper_follower {
 public:
  helper_follower(helper_process& helper, record_accounting& accounting, progress_line& progress, json_output& json,
                  run_journal& journal, const plan& p, uint64_t* bytes_done, run_result* r)
      : helper_(helper),
        accounting_(accounting),
        progress_(progress),
        json_(json),
        journal_(journal),
        p_(p),
        bytes_done_(bytes_done),
        r_(r) {}

  // Returns the helper's wait status; `ended` tells whether we ended it.
  int follow(bool* ended) {
    while (output_open_ || log_open_) {
      if (interrupts > handled_interrupts_) hear_interrupts(ended);
      struct pollfd pfd[2] = {{output_open_ ? helper_.output() : -1, POLLIN, 0},
                              {log_open_ ? helper_.log() : -1, POLLIN, 0}};
      int ready = ::poll(pfd, 2, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) {
        show_progress("");
        continue;
      }
      if (pfd[1].revents != 0) read_messages();
      if (pfd[0].revents != 0) read_records();
    }
    return helper_.wait();
  }

 private:
  void hear_interrupts(bool* ended) {
    handled_interrupts_ = interrupts;
    end_echoed_interrupt(stderr);
    if (!r_->interrupted) progress_.say("stopping after the current item\xe2\x80\xa6 (Ctrl-C again ends it now)");
    r_->interrupted = true;
    if (!asked_) {
      helper_.ask_to_stop();
      asked_ = true;
    }
    if (handled_interrupts_ >= 2 && !*ended) {
      helper_.end();
      *ended = true;
      progress_.say("ending the helper now");
    }
  }

  void read_messages() {
    ssize_t n = ::read(helper_.log(), buffer_, sizeof buffer_);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) log_open_ = false;
    if (n <= 0) return;
    messages_.feed(
        buffer_, static_cast<size_t>(n),
        [&](int priority, const std::string& text) {
          accounting_.add_message(priority, text);
          json_.message(priority, text);
        },
        [&](const std::string& item, const std::string& destination) {
          r_->trashed.emplace_back(item, destination);
          if (const int planned = p_.removal_item(item); planned >= 0)
            journal_.trashed(static_cast<size_t>(planned), destination);
        });
    journal_.sync();
  }

  void read_records() {
    ssize_t n = ::read(helper_.output(), buffer_, sizeof buffer_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      output_open_ = false;
      return;
    }
    std::string last;
    records_.feed(buffer_, static_cast<size_t>(n), [&](const std::string& path, uint64_t count) {
      *bytes_done_ += accounting_.add(path, count);
      json_.record(path, count);
      last = path;
    });
    // What was done is written before more is done: a run killed now still leaves its record.
    journal_.sync();
    show_progress(last);
  }

  void show_progress(const std::string& last) {
    progress_.update(*bytes_done_, r_->items_done, last);
    json_.progress(*bytes_done_, r_->items_done, last);
  }

  helper_process& helper_;
  record_accounting& accounting_;
  progress_line& progress_;
  json_output& json_;
  run_journal& journal_;
  const plan& p_;
  uint64_t* bytes_done_;
  run_result* r_;
  record_parser records_;
  log_parser messages_;
  char buffer_[1 << 16];
  bool asked_ = false;
  int handled_interrupts_ = 0;
  bool output_open_ = true, log_open_ = true;
};

// Runs the helper once for the whole plan, accounting the records as they come. Returns the exit
// status.
int run_helper(const std::string& program, const plan& p, const ctl_options& o, const style& s, json_output& json,
               run_journal& journal, run_result* r) {
  record_accounting accounting(p, o.trash, r);
  accounting.on_item_done([&](size_t item, uint64_t count) { journal.done(item, count); });
  uint64_t total_bytes = 0, total_items = p.items.size();
  for (const figures& f : p.totals) total_bytes += f.bytes;
  progress_line progress(stderr, wants(o.progress, status_line_fits(o)), s.color, total_bytes, total_items);
  std::vector<std::string> bundles;
  for (const bundle_info& b : p.bundles) bundles.push_back(b.path);
  progress.set_places(p.roots, std::move(bundles));
  uint64_t bytes_done = 0;
  bool ended = false;
  int outcome = done;
  helper_process helper;
  std::string error;
  json.running(o.trash);
  if (!helper.start(program, helper_arguments(p, o), &error)) {
    progress.clear();
    std::fprintf(stderr, "parectl: %s\n", escaped_text(error).c_str());
    r->helper_failed = true;
    r->helper_failure = error;
    outcome = helper_trouble;
  } else {
    int status = helper_follower(helper, accounting, progress, json, journal, p, &bytes_done, r).follow(&ended);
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
  if (r->errors > 0 && o.quiet) {
    // No summary will name them: errors are what --quiet still says.
    for (const helper_message& m : r->messages)
      if (m.priority <= LOG_ERR) std::fprintf(stderr, "parectl: %s\n", quoted_path(m.text).c_str());
  } else if (r->errors > 0)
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
  for (const std::string& id : o.typed_skip_bundles) {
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
plan scan_showing_progress(const ctl_options& o, json_output& json) {
  progress_line line(stderr, wants(o.progress, status_line_fits(o)), false, 0, 0);
  line.set_places(o.roots, {});
  ending_signals_stop_like_ctrl_c stopping;
  plan p = make_plan(o, &interrupts, [&](const scan_progress& figures) {
    line.update_scan(figures);
    json.scanning(figures.folders, figures.bundles, figures.bytes_found, figures.bundle);
  });
  line.clear();
  return p;
}

// Opens the folder of the run's journal. Without one the run still goes ahead, as it always could,
// and says that it is not recorded.
std::string open_journal_folder(journal_folder* folder) {
  std::string reason;
  if (folder->open(this_users_journal_location(), true, &reason)) return "";
  std::fprintf(stderr, "parectl: this run is not recorded, so restore will not know it: %s\n",
               escaped_text(reason).c_str());
  return reason;
}

// Shows the plan as asked, and asks before anything is changed. Returns -1 to go on, else the exit
// status (a dry run or an empty plan ends here, and so does a question declined).
int show_and_ask(const plan& p, const ctl_options& o, const style& s, json_output& json, bool partial_plan) {
  const bool machine = json.mode() != json_mode::none;
  FILE* human = machine ? stderr : stdout;
  if (o.list)
    print_list(stdout, p, o.nul, o.trash);
  else if (!machine && !o.quiet)
    print_plan(stdout, p, o, s);
  if (o.dry_run || p.items.empty()) {
    if (o.quiet && !machine && !o.list)
      std::fprintf(stdout, "%s\n", one_line_result(p, nullptr, o).c_str());
    else if (p.items.empty() && !o.dry_run)
      std::fputs("Nothing to do.\n", human);
    return json.finish(nullptr, partial_plan ? partly_done : done);
  }
  if (o.yes) return -1;
  if (::isatty(STDIN_FILENO) == 0) {
    std::fputs("parectl: nothing was changed; add --yes to proceed\n", stderr);
    return json.finish(nullptr, unchanged);
  }
  if ((machine || o.list) && !o.quiet) print_plan(stderr, p, o, s);
  if (!confirmed(confirmation_question(p, o))) {
    std::fputs("Nothing was changed.\n", human);
    return json.finish(nullptr, interrupts > 0 ? interrupted : unchanged);
  }
  if (interrupts > 0) return json.finish(nullptr, interrupted);
  return -1;
}

// Runs the helper over the plan, recorded in the journal, and sums up. Returns the exit status.
int carry_out(const std::string& program, const plan& p, const ctl_options& o, const style& s, json_output& json,
              bool partial_plan, int argc, char** argv) {
  std::vector<std::string> places = o.roots;
  places.insert(places.end(), o.files.begin(), o.files.end());
  run_result r;
  r.volumes = measure_volumes(places);
  journal_folder journal_place;
  const std::string journal_error = open_journal_folder(&journal_place);
  run_journal journal(&journal_place, journal_error, p, o, std::vector<std::string>(argv, argv + argc));
  int status;
  {
    ending_signals_stop_like_ctrl_c stopping;
    journal.begin();
    status = run_helper(program, p, o, s, json, journal, &r);
    journal.end(status == done && partial_plan ? partly_done : status, r.interrupted);
  }
  r.journal_id = journal.id();
  r.journal_error = journal.error();
  if (!journal.error().empty() && journal_error.empty())
    std::fprintf(stderr, "parectl: this run's journal is not whole: %s\n", escaped_text(journal.error()).c_str());
  measure_volumes_after(&r.volumes);
  if (o.quiet && json.mode() == json_mode::none)
    std::fprintf(stdout, "%s\n", one_line_result(p, &r, o).c_str());
  else if (json.mode() == json_mode::none)
    print_summary(stdout, p, r, s);
  return json.finish(&r, status == done && partial_plan ? partly_done : status);
}

int run(int argc, char** argv) {
  if (is_journal_command(argc, argv)) {
    install_interrupt_handler();
    ending_signals_stop_like_ctrl_c stopping;
    return run_journal_command(argc, argv, confirmed, &interrupts);
  }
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
  json_output json(stdout, o.json_lines ? json_mode::lines : o.json ? json_mode::document : json_mode::none, o);
  style s;
  s.color = color_wanted(o.color, ::isatty(STDOUT_FILENO) != 0, std::getenv("NO_COLOR"), std::getenv("TERM"));
  s.width = terminal_width(STDOUT_FILENO);
  s.verbose = o.verbose;
  set_byte_units(o.units);

  const std::string program = o.pare_path.empty() ? default_helper_path() : o.pare_path;
  if (!o.dry_run && ::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "parectl: can't run the helper %s: %s\n", quoted_path(program).c_str(), std::strerror(errno));
    return json.finish(nullptr, helper_trouble);
  }
  plan p = scan_showing_progress(o, json);
  if (p.interrupted) {
    end_echoed_interrupt(stderr);
    std::fputs("parectl: stopped while scanning; nothing was changed\n", stderr);
    return json.finish(nullptr, interrupted);
  }
  json.planned(p);
  if (!skip_bundles_found(p, o)) return json.finish(nullptr, bad_usage);
  // What the scan could not see, or found it cannot do, is in the plan; the run is then partial.
  const bool partial_plan = !p.unreadable.empty() || !p.blocked.empty();
  if (int status = show_and_ask(p, o, s, json, partial_plan); status >= 0) return status;
  return carry_out(program, p, o, s, json, partial_plan, argc, argv);
}

}  // namespace
}  // namespace pare::ctl

int main(int argc, char** argv) {
  pare::ctl::fill_standard_descriptors();
  // A reader of our output that goes away must not leave the helper running unseen.
  ::signal(SIGPIPE, SIG_IGN);
  return pare::ctl::run(argc, argv);
}
