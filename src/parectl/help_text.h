// The --help text, laid out for the width it is shown at.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pare::ctl {

// `text` wrapped at spaces so that no line takes more than `width` columns: the first line starts
// `indent` columns in, the next ones `hanging` columns in (both written as spaces). A word longer
// than a whole line is the only thing ever cut. Ends with a newline.
std::string wrapped(std::string_view text, size_t width, size_t indent, size_t hanging);

struct help_example {
  const char* command;
  const char* says;
};

// The help for `app`'s options, with its description, the examples and the closing paragraphs
// (each one line of text, wrapped here), no line wider than `width` columns (a terminal's width;
// at least 40 is used).
std::string fitted_help(const CLI::App& app, const std::vector<help_example>& examples,
                        const std::vector<std::string>& paragraphs, int width);

}  // namespace pare::ctl
