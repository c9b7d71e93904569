// Languages as people name them, and the folder names bundles use for them.
//
// A localization folder is "{stem}.lproj", where the stem is a language code ("de", "pt-BR",
// "zh_Hans", "zh-Hant-TW"), a legacy English name ("German", "Swiss German") or an ISO 639-2 code
// ("deu"). Every stem is reduced to one code, lower case with '-' between its parts, and one rule
// says which folders a language that people type stands for:
//
// - A language is typed as a code (de, pt-BR, zh-Hans, or an ISO 639-2 code: deu, ger) or an English
//   name (German, Brazilian Portuguese); case does not matter, '_' and '-' are alike, and spaces
//   around it are ignored (-l "de, fr").
// - A bare code covers the whole language: every region, every script and every spelling of them
//   (de covers de, German, de_DE, de-CH, Swiss German, de-Latn).
// - A code with a script covers that script in every region (zh-Hans covers zh_Hans, zh-Hans-SG).
// - A code with a region covers exactly that variant and its spellings (de-CH covers de-CH, de_CH
//   and Swiss German; not de, German or de_DE).
// - The English name of a language or macro-language is its bare code, the whole language (German,
//   Portuguese, Chinese; Norwegian is no, nb and nn); the name of a variant is that variant
//   (Brazilian Portuguese is pt-BR).
// - The old Chinese folders are read with the script they are written in: zh_CN and zh_SG are
//   zh-Hans-CN and zh-Hans-SG, zh_TW, zh_HK and zh_MO are zh-Hant-TW, zh-Hant-HK and zh-Hant-MO.
// - A bundle's development region (CFBundleDevelopmentRegion) protects its own folder and that
//   folder's spellings only: de_CH protects de_CH, de-CH and Swiss German; English or en protects
//   en and English (not en_GB).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pare::ctl {

struct language {
  const char* code;                // as bundles spell it: "de", "pt-BR", "zh-Hans"
  const char* name;                // its English name: "German", "Brazilian Portuguese"
  std::vector<const char*> stems;  // further spellings of exactly this variant: legacy names, ISO 639-2 codes
};

// The languages offered by name (the shell completions list them): at least the ones macOS ships.
const std::vector<language>& language_table();

// The further languages and variants that are understood but not offered: languages macOS does not
// ship, the bare macro-languages (zh, pt, no) and the names of regional variants ("Swiss German").
const std::vector<language>& other_languages();

// The code a folder stem stands for, lower case with '-' between its parts: the tables' code when the
// stem is one of their spellings, otherwise the stem itself, its language read through the tables
// ("deu_CH" is "de-ch") and an old Chinese region given its script. No allocation beyond the result.
std::string stem_language(std::string_view stem);

// True when the folder language `folder_code` (from stem_language) is covered by the typed language
// `code` (from resolve_language): the same code, or a region or script of a bare code, or a region of
// a code with a script.
bool language_covers(const std::string& code, const std::string& folder_code);

// True when the folder `folder_stem` is the development region's own folder, in any of its spellings.
bool is_development_folder(std::string_view folder_stem, std::string_view development_region);

// Resolves what a person typed ("de", " German", "pt_BR", "zh", "deu", "Norwegian") into the codes it
// stands for (lower case; a macro-language gives each of its languages). False when it is empty or
// nothing matches; `nearest` then holds the closest known codes and names.
bool resolve_language(std::string_view typed, std::vector<std::string>* codes, std::vector<std::string>* nearest);

// True for "Base.lproj" and the like: never removed.
bool is_base_stem(std::string_view stem);

}  // namespace pare::ctl
