// The front end's command line as the tests give it: argv[0] added, the outcome and the text kept.
#pragma once

#include "parectl/command_line.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace pare_test {

struct parsed {
  pare::ctl::parse_outcome outcome;
  pare::ctl::ctl_options options;
  std::string text;
};

inline parsed parse(std::vector<std::string> args, const std::string& home = "/nonexistent-home") {
  args.insert(args.begin(), "parectl");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  parsed p;
  p.outcome = pare::ctl::parse_ctl_command_line(static_cast<int>(argv.size()), argv.data(), home, &p.options, &p.text);
  return p;
}

// The options of a run over `root` with `flags`, which must parse.
inline pare::ctl::ctl_options options_for(const std::string& root, std::vector<std::string> flags) {
  flags.push_back(root);
  parsed p = parse(flags);
  EXPECT_EQ(p.outcome, pare::ctl::parse_outcome::run) << p.text;
  return p.options;
}

// A stop flag for make_plan that is never raised.
inline const volatile std::sig_atomic_t never = 0;

}  // namespace pare_test
