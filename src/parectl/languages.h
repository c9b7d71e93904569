// Languages as people name them, and the folder names bundles use for them.
//
// A localization folder is "{stem}.lproj", where the stem is a language code ("de", "pt-BR",
// "zh_Hans"), a legacy English name ("German"), or a code with a region ("de_CH", "de-CH"). Every
// stem is reduced to one code, lower case with '-' between its parts; a code also covers its regional
// variants ("en" covers "en-GB", "de" covers "de-CH"), whether or not the table knows the variant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pare::ctl {

struct language {
  const char* code;                // canonical: "de", "pt-BR", "zh-Hans"
  const char* name;                // its English name: "German", "Brazilian Portuguese"
  std::vector<const char*> stems;  // further folder stems and names: legacy names, regions
};

// Every language the table knows (at least the ones macOS ships).
const std::vector<language>& language_table();

// The code a folder stem stands for, lower case: the table's code when the stem is one of its
// names, otherwise the stem itself with '_' read as '-'.
std::string stem_language(std::string_view stem);

// True when the folder language `folder_code` (from stem_language) is `code` or a regional variant
// of it.
bool language_covers(const std::string& code, const std::string& folder_code);

// Resolves what a person typed ("de", "German", "pt_BR", "zh") into codes (lower case). A code covers
// its variants, so "zh" is every Chinese. False when nothing matches; `nearest` then holds the
// closest known codes and names.
bool resolve_language(std::string_view typed, std::vector<std::string>* codes, std::vector<std::string>* nearest);

// True for "Base.lproj" and the like: never removed.
bool is_base_stem(std::string_view stem);

}  // namespace pare::ctl
