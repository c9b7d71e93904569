// Languages: what people type, which folders it stands for, and what a development region protects.
#include "parectl/command_line.h"
#include "parectl/languages.h"
#include "parectl/plan.h"

#include "test_support.h"

#include <algorithm>
#include <set>

using namespace pare::ctl;
using namespace pare_test;

namespace {

// The success flag and the suggestions are dropped here, so text that cannot be resolved shows up
// as an empty list. The rows below that expect {} rely on this.
std::vector<std::string> resolved_codes(const std::string& typed) {
  std::vector<std::string> codes, near;
  resolve_language(typed, &codes, &near);
  return codes;
}

// The first code typed text stands for (a macro-language gives its own code first), or empty.
std::string first_code(const std::string& typed) {
  const std::vector<std::string> codes = resolved_codes(typed);
  // The emptiness check comes first because front() on an empty vector is undefined. Unresolved
  // text then compares as "" and fails against a real code instead of crashing the run.
  return codes.empty() ? "" : codes.front();
}

// Whether the folder "{stem}.lproj" is one of the folders the typed language stands for.
bool covers(const std::string& typed, const std::string& stem) {
  const std::string folder = stem_language(stem);
  const std::vector<std::string> codes = resolved_codes(typed);
  // Without this check, typed text that resolves to nothing would make any_of return false over an
  // empty range, and every not_covered row would pass for the wrong reason. It is EXPECT rather
  // than ASSERT because ASSERT returns without a value, which a bool function does not allow.
  EXPECT_FALSE(codes.empty()) << typed;
  // One covering code is enough: "Norwegian" resolves to no, nb and nn, so a Nynorsk folder may be
  // matched by the last of them.
  return std::any_of(codes.begin(), codes.end(), [&](const std::string& c) { return language_covers(c, folder); });
}

TEST(languages, every_spelling_of_a_table_row_reads_as_exactly_that_row) {
  // The loops below would pass silently over an empty table, so the main one must hold a minimum
  // number of rows.
  EXPECT_GE(language_table().size(), 40u);
  // Declared outside both loops, so a code that appears once in each table is caught as well as
  // one repeated within a table.
  std::set<std::string> codes;
  for (const std::vector<language>* table : {&language_table(), &other_languages()}) {
    for (const language& l : *table) {
      // Codes are compared in the form stem_language returns, so two rows whose codes are merely
      // spelled differently still collide in the set.
      const std::string code = stem_language(l.code);
      EXPECT_TRUE(codes.insert(code).second) << "twice: " << l.code;
      EXPECT_EQ(stem_language(l.name), code) << l.name;
      for (const char* stem : l.stems) EXPECT_EQ(stem_language(stem), code) << stem;
      // Only the first code is compared, because a macro-language row resolves to several:
      // "Norwegian" gives no, nb, nn, and just the leading one names the row itself.
      EXPECT_EQ(first_code(l.name), code) << l.name;
      EXPECT_EQ(first_code(l.code), code) << l.code;
    }
  }
}

TEST(languages, what_people_type_resolves_to_the_codes_it_stands_for) {
  struct row {
    const char* typed;
    std::vector<std::string> codes;
  };
  // The comparison is between vectors, so the order counts too: the macro-language's own code,
  // then nb, then nn.
  const std::vector<std::string> norwegian = {"no", "nb", "nn"};
  // Letter case, outer spaces and the choice of "_" or "-" make no difference. A Chinese region
  // brings in its script, so zh_CN becomes zh-hans-cn and zh-HK becomes zh-hant-hk. A well-formed
  // region on a known language is kept even when no table names it, but an unknown language or a
  // broken tail such as "de-" or "de-C" gives no codes at all.
  const row rows[] = {
      {"de", {"de"}},
      {"German", {"de"}},
      {"gERMAN", {"de"}},
      {" German ", {"de"}},
      {" fr", {"fr"}},
      {"de-CH", {"de-ch"}},
      {"de_CH", {"de-ch"}},
      {"DE_ch", {"de-ch"}},
      {"Swiss German", {"de-ch"}},
      {"deu-CH", {"de-ch"}},
      {"de-LU", {"de-lu"}},  // a region the tables do not name
      {"pt", {"pt"}},
      {"Portuguese", {"pt"}},
      {"pt_BR", {"pt-br"}},
      {"Brazilian Portuguese", {"pt-br"}},
      {"European Portuguese", {"pt-pt"}},
      {"zh", {"zh"}},
      {"Chinese", {"zh"}},
      {"zh-Hans", {"zh-hans"}},
      {"zh_CN", {"zh-hans-cn"}},
      {"zh-Hant-TW", {"zh-hant-tw"}},
      {"zh-HK", {"zh-hant-hk"}},
      {"Norwegian", norwegian},
      {"no", norwegian},
      {"nor", norwegian},
      {"nb", {"nb"}},
      {"Norwegian Nynorsk", {"nn"}},
      {"Malay", {"ms"}},
      {"Arabic", {"ar"}},
      {"es-419", {"es-419"}},
      {"", {}},
      {"  ", {}},
      {"xx", {}},
      {"xx-CH", {}},
      {"de-", {}},
      {"de-C", {}},
  };
  // The quotes around the typed text make the blank and space-padded rows readable in a failure
  // message.
  for (const row& r : rows) EXPECT_EQ(resolved_codes(r.typed), r.codes) << "'" << r.typed << "'";
}

TEST(languages, a_bare_code_is_the_whole_language_a_script_every_region_a_region_only_itself) {
  struct row {
    const char* typed;
    std::vector<const char*> covered, not_covered;
  };
  // Coverage runs from general to specific and not back: zh covers zh_CN, while zh-Hans covers
  // zh_CN through its implied script but not a plain zh folder, which names no script. Likewise
  // en-US leaves out both en and en_US_POSIX.
  const row rows[] = {
      {"de", {"de", "German", "de_DE", "de-CH", "de_CH", "Swiss German", "de-Latn", "deu", "ger"}, {"da", "Danish"}},
      {"German", {"de", "de_CH", "Swiss German"}, {"da"}},
      {"de-CH", {"de-CH", "de_CH", "DE-ch", "Swiss German"}, {"de", "German", "de_DE", "de_AT"}},
      {"zh", {"zh", "zh_CN", "zh-Hans", "zh-Hant-TW", "zh_HK"}, {"ja"}},
      {"Chinese", {"zh_TW", "zh-Hans-SG"}, {"ko"}},
      {"zh-Hans", {"zh-Hans", "zh_Hans", "zh-Hans-SG", "zh_CN", "zh-Hans-CN"}, {"zh", "zh-Hant", "zh_TW", "zh-HK"}},
      {"zh-Hant", {"zh_Hant", "zh_TW", "zh-Hant-TW", "zh_HK", "zh-Hant-HK"}, {"zh_CN", "zh"}},
      {"zh-TW", {"zh_TW", "zh-Hant-TW", "zh_Hant_TW"}, {"zh-Hant", "zh_HK"}},
      {"pt", {"pt", "pt_BR", "pt-PT", "Portuguese", "Brazilian Portuguese"}, {"es"}},
      {"Portuguese", {"pt_BR", "pt_PT"}, {}},
      {"pt-BR", {"pt_BR", "pt-br", "Brazilian Portuguese"}, {"pt", "pt_PT", "Portuguese"}},
      {"Norwegian", {"no", "nb", "nn", "nb_NO", "Norwegian", "Norwegian Bokmal", "Nynorsk"}, {"da"}},
      {"nb", {"nb", "nb_NO", "Norwegian Bokmal"}, {"no", "nn", "Norwegian"}},
      {"en", {"en", "English", "en_GB", "en-NZ", "eng"}, {"es", "est", "Base"}},
      {"en-GB", {"en_GB", "en_UK", "British English"}, {"en", "English", "en_US"}},
      {"en-US", {"en_US", "en-us", "American English"}, {"en", "en_US_POSIX", "en-GB"}},
      {"es", {"es_419", "es_MX", "Spanish"}, {}},
      {"es-419", {"es_419"}, {"es", "es_MX"}},
      {"Arabic", {"ar", "ar_SA"}, {}},
      {"Malay", {"ms", "ms_MY", "may"}, {"id"}},
  };
  for (const row& r : rows) {
    for (const char* stem : r.covered) EXPECT_TRUE(covers(r.typed, stem)) << r.typed << " " << stem;
    for (const char* stem : r.not_covered) EXPECT_FALSE(covers(r.typed, stem)) << r.typed << " " << stem;
  }
  // Base is not a language, and the "en" row above expects it not to be covered. "Basque" shares
  // its first three letters, so a loose prefix match would fail here.
  EXPECT_TRUE(is_base_stem("Base"));
  EXPECT_TRUE(is_base_stem("base"));
  EXPECT_FALSE(is_base_stem("Basque"));
}

TEST(languages, the_development_region_protects_its_own_folder_in_its_spellings_only) {
  // The pool deliberately holds near misses for each region, such as de_DE for German, en-US for
  // en and zh-Hant for zh_TW.
  const std::vector<std::string> stems = {"de",    "German",  "de_CH",      "de-CH",  "Swiss German", "de_DE",
                                          "en",    "English", "en_GB",      "en-US",  "Japanese",     "ja",
                                          "ja_JP", "zh_TW",   "zh-Hant-TW", "zh-Hant"};
  struct row {
    const char* region;
    std::set<std::string> protected_stems;
  };
  // Protection is narrower than coverage: typing "German" covers de_CH, yet a development region
  // of "German" protects only de and German. The region itself may be a code or an English name.
  const row rows[] = {
      {"de_CH", {"de_CH", "de-CH", "Swiss German"}},
      {"Swiss German", {"de_CH", "de-CH", "Swiss German"}},
      {"German", {"de", "German"}},
      {"English", {"en", "English"}},
      {"en", {"en", "English"}},
      {"ja", {"ja", "Japanese"}},
      {"zh_TW", {"zh_TW", "zh-Hant-TW"}},
  };
  for (const row& r : rows) {
    std::set<std::string> found;
    for (const std::string& s : stems) {
      if (is_development_folder(s, r.region)) found.insert(s);
    }
    // Comparing whole sets catches a folder wrongly protected as well as one wrongly left out.
    EXPECT_EQ(found, r.protected_stems) << r.region;
  }
}

TEST(languages, iso_639_2_codes_and_legacy_folder_names_read_as_the_two_letter_code) {
  struct row {
    const char* spelling;
    const char* code;
  };
  // Some languages have two three-letter codes in ISO 639-2, such as deu and ger, and both must
  // lead to the same two-letter code.
  const row rows[] = {
      {"deu", "de"},   {"ger", "de"},      {"fra", "fr"},     {"fre", "fr"},     {"zho", "zh"},    {"chi", "zh"},
      {"nld", "nl"},   {"dut", "nl"},      {"ces", "cs"},     {"cze", "cs"},     {"ell", "el"},    {"gre", "el"},
      {"fas", "fa"},   {"per", "fa"},      {"ron", "ro"},     {"rum", "ro"},     {"slk", "sk"},    {"slo", "sk"},
      {"sqi", "sq"},   {"alb", "sq"},      {"hye", "hy"},     {"arm", "hy"},     {"kat", "ka"},    {"geo", "ka"},
      {"mkd", "mk"},   {"mac", "mk"},      {"msa", "ms"},     {"may", "ms"},     {"eus", "eu"},    {"baq", "eu"},
      {"isl", "is"},   {"ice", "is"},      {"cym", "cy"},     {"wel", "cy"},     {"bod", "bo"},    {"tib", "bo"},
      {"mya", "my"},   {"bur", "my"},      {"spa", "es"},     {"ita", "it"},     {"jpn", "ja"},    {"kor", "ko"},
      {"rus", "ru"},   {"por", "pt"},      {"swe", "sv"},     {"dan", "da"},     {"fin", "fi"},    {"pol", "pl"},
      {"tur", "tr"},   {"ukr", "uk"},      {"heb", "he"},     {"ara", "ar"},     {"hin", "hi"},    {"tha", "th"},
      {"vie", "vi"},   {"eng", "en"},      {"hun", "hu"},     {"ind", "id"},     {"bul", "bg"},    {"cat", "ca"},
      {"hrv", "hr"},   {"lit", "lt"},      {"lav", "lv"},     {"est", "et"},     {"slv", "sl"},    {"srp", "sr"},
      {"kaz", "kk"},   {"nob", "nb"},      {"nno", "nn"},     {"English", "en"}, {"German", "de"}, {"French", "fr"},
      {"Dutch", "nl"}, {"Japanese", "ja"}, {"Spanish", "es"}, {"Italian", "it"}, {"Farsi", "fa"},  {"iw", "he"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(stem_language(r.spelling), r.code) << r.spelling;
    // Folder names and typed text enter through different functions, so each spelling is checked
    // through both; a mismatch would let a user name a language whose folders are then not found.
    EXPECT_EQ(first_code(r.spelling), r.code) << r.spelling;
  }
  // "nor" stands apart from the table because it yields three codes, and the table compares only
  // the first.
  EXPECT_EQ(resolved_codes("nor"), (std::vector<std::string>{"no", "nb", "nn"}));
}

TEST(languages, an_unknown_one_is_answered_with_the_nearest_names) {
  struct row {
    const char* typed;
    const char* nearest;
  };
  // "Swiss Germn" must suggest the full regional name ahead of the shorter "German".
  const row rows[] = {{"Germn", "German"},
                      {" Germn ", "German"},
                      {"Portugese", "Portuguese"},
                      {"Swiss Germn", "Swiss German"},
                      {"Albanain", "Albanian"}};
  for (const row& r : rows) {
    std::vector<std::string> codes, near;
    EXPECT_FALSE(resolve_language(r.typed, &codes, &near)) << r.typed;
    EXPECT_TRUE(codes.empty());
    // ASSERT guards the front() call below; when it fails, the remaining rows are skipped too.
    ASSERT_FALSE(near.empty()) << r.typed;
    EXPECT_EQ(near.front(), r.nearest) << r.typed;
  }
  std::vector<std::string> codes, near;
  EXPECT_FALSE(resolve_language("Klingon", &codes, &near));
  EXPECT_FALSE(near.empty());  // some names are always offered
  // near still holds the names offered for "Klingon", so the last check passes only if
  // resolve_language clears old suggestions even for blank input.
  EXPECT_FALSE(resolve_language(" ", &codes, &near));
  EXPECT_TRUE(near.empty());  // nothing was typed to be near to
}

// ---- through the command line and the plan -----------------------------------------------------

ctl_options parsed_options(std::vector<std::string> args) {
  // The program name fills argv[0]. It has to be inserted before any pointers are taken, since
  // insert moves the strings and would leave earlier pointers stale.
  args.insert(args.begin(), "parectl");
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, which is this function's own copy and must not
  // change until parsing is done.
  for (std::string& a : args) argv.push_back(a.data());
  ctl_options options;
  std::string text;
  EXPECT_EQ(parse_ctl_command_line(static_cast<int>(argv.size()), argv.data(), "/nonexistent-home", &options, &text),
            parse_outcome::run)
      << text;
  return options;
}

TEST(languages, a_plan_removes_the_whole_typed_language_but_the_development_regions_own_folders) {
  temp_dir tmp;
  const std::string app = tmp / "Apps/A.app";
  std::vector<std::string> entries;
  for (const char* stem : {"de", "German", "de_CH", "de-CH", "Swiss German", "de_AT", "fr", "en"})
    entries.push_back(std::string("Contents/Resources/") + stem + ".lproj/L.strings=0123456789");
  make_tree(app, entries);
  write_file(app + "/Contents/Info.plist",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
             "<key>CFBundleIdentifier</key><string>com.example.A</string>"
             "<key>CFBundleDevelopmentRegion</key><string>de_CH</string></dict></plist>\n");
  // The flag stays 0 for the whole call; its type is the one a signal handler may write.
  const volatile std::sig_atomic_t never = 0;
  // "de, fr" is a single argument, so this also checks that the list is split at the comma and
  // that the space before "fr" does no harm.
  plan p = make_plan(parsed_options({"-l", "de, fr", tmp / "Apps"}), &never);
  std::set<std::string> planned;
  for (const plan_item& item : p.items) {
    // Only the last path component is kept, so the expected set does not depend on the temporary
    // folder. Items of other kinds are ignored.
    if (item.what == kind::languages) planned.insert(item.path.substr(item.path.rfind('/') + 1));
  }
  // Of the eight folders, en was not typed and three are spellings of the de_CH development
  // region, which leaves four. de_AT is among them because a bare "de" means every region.
  EXPECT_EQ(planned, (std::set<std::string>{"de.lproj", "German.lproj", "de_AT.lproj", "fr.lproj"}));
  EXPECT_EQ(p.protected_folders, 3u);  // de_CH, de-CH, Swiss German
}

}  // namespace
