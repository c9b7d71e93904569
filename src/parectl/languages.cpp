#include "parectl/languages.h"

#include "parectl/suggest.h"

#include <algorithm>

namespace pare::ctl {
namespace {

// Codes as Apple's own bundles spell their folders; the stems are the spellings that folding (case,
// '_' for '-') does not give: legacy English names, older codes and the ISO 639-2 codes.
const std::vector<language> offered = {
    {"ar", "Arabic", {"ara"}},
    {"bg", "Bulgarian", {"bul"}},
    {"ca", "Catalan", {"cat"}},
    {"cs", "Czech", {"ces", "cze"}},
    {"da", "Danish", {"dan"}},
    {"de", "German", {"deu", "ger"}},
    {"el", "Greek", {"ell", "gre"}},
    {"en", "English", {"eng"}},
    {"en-AU", "Australian English", {}},
    {"en-CA", "Canadian English", {}},
    {"en-GB", "British English", {"en_UK"}},
    {"en-IN", "Indian English", {}},
    {"es", "Spanish", {"spa", "Castilian"}},
    {"es-419", "Latin American Spanish", {}},
    {"et", "Estonian", {"est"}},
    {"fa", "Persian", {"Farsi", "fas", "per"}},
    {"fi", "Finnish", {"fin"}},
    {"fr", "French", {"fra", "fre"}},
    {"fr-CA", "Canadian French", {}},
    {"he", "Hebrew", {"iw", "heb"}},
    {"hi", "Hindi", {"hin"}},
    {"hr", "Croatian", {"hrv"}},
    {"hu", "Hungarian", {"hun"}},
    {"id", "Indonesian", {"in", "ind"}},
    {"is", "Icelandic", {"isl", "ice"}},
    {"it", "Italian", {"ita"}},
    {"ja", "Japanese", {"jpn"}},
    {"kk", "Kazakh", {"kaz"}},
    {"ko", "Korean", {"kor"}},
    {"lt", "Lithuanian", {"lit"}},
    {"lv", "Latvian", {"lav"}},
    {"ms", "Malay", {"msa", "may"}},
    {"nb", "Norwegian Bokmal", {"Norwegian Bokm\u00e5l", "Bokmal", "nob"}},
    {"nl", "Dutch", {"nld", "dut"}},
    {"pl", "Polish", {"pol"}},
    {"pt-BR", "Brazilian Portuguese", {}},
    {"pt-PT", "European Portuguese", {}},
    {"ro", "Romanian", {"ron", "rum"}},
    {"ru", "Russian", {"rus"}},
    {"sk", "Slovak", {"slk", "slo"}},
    {"sl", "Slovenian", {"Slovene", "slv"}},
    {"sr", "Serbian", {"srp"}},
    {"sv", "Swedish", {"swe"}},
    {"th", "Thai", {"tha"}},
    {"tr", "Turkish", {"tur"}},
    {"uk", "Ukrainian", {"ukr"}},
    {"vi", "Vietnamese", {"vie"}},
    {"zh-Hans", "Simplified Chinese", {}},
    {"zh-Hant", "Traditional Chinese", {}},
    {"zh-HK", "Hong Kong Chinese", {"zh-Hant-HK"}},
};

const std::vector<language> others = {
    // The whole of a language that the offered table only has in variants.
    {"zh", "Chinese", {"zho", "chi"}},
    {"pt", "Portuguese", {"por"}},
    {"no", "Norwegian", {"nor"}},
    {"nn", "Norwegian Nynorsk", {"Nynorsk", "nno"}},
    // Regional variants known by a name of their own.
    {"de-AT", "Austrian German", {}},
    {"de-CH", "Swiss German", {"Swiss High German"}},
    {"en-IE", "Irish English", {}},
    {"en-NZ", "New Zealand English", {}},
    {"en-US", "American English", {"US English"}},
    {"en-ZA", "South African English", {}},
    {"es-ES", "European Spanish", {}},
    {"es-MX", "Mexican Spanish", {}},
    {"fr-BE", "Belgian French", {}},
    {"fr-CH", "Swiss French", {}},
    {"it-CH", "Swiss Italian", {}},
    {"nl-BE", "Flemish", {}},
    // Languages macOS does not ship that applications do.
    {"af", "Afrikaans", {"afr"}},
    {"am", "Amharic", {"amh"}},
    {"az", "Azerbaijani", {"aze"}},
    {"be", "Belarusian", {"bel"}},
    {"bn", "Bengali", {"ben", "Bangla"}},
    {"bo", "Tibetan", {"bod", "tib"}},
    {"bs", "Bosnian", {"bos"}},
    {"cy", "Welsh", {"cym", "wel"}},
    {"eo", "Esperanto", {"epo"}},
    {"eu", "Basque", {"eus", "baq"}},
    {"fil", "Filipino", {}},
    {"ga", "Irish", {"gle"}},
    {"gl", "Galician", {"glg"}},
    {"gu", "Gujarati", {"guj"}},
    {"hy", "Armenian", {"hye", "arm"}},
    {"ka", "Georgian", {"kat", "geo"}},
    {"km", "Khmer", {"khm"}},
    {"kn", "Kannada", {"kan"}},
    {"ky", "Kyrgyz", {"kir"}},
    {"la", "Latin", {"lat"}},
    {"lb", "Luxembourgish", {"ltz"}},
    {"lo", "Lao", {"lao"}},
    {"mk", "Macedonian", {"mkd", "mac"}},
    {"ml", "Malayalam", {"mal"}},
    {"mn", "Mongolian", {"mon"}},
    {"mr", "Marathi", {"mar"}},
    {"mt", "Maltese", {"mlt"}},
    {"my", "Burmese", {"mya", "bur"}},
    {"ne", "Nepali", {"nep"}},
    {"or", "Odia", {"Oriya", "ori"}},
    {"pa", "Punjabi", {"pan"}},
    {"ps", "Pashto", {"pus"}},
    {"si", "Sinhala", {"sin"}},
    {"so", "Somali", {"som"}},
    {"sq", "Albanian", {"sqi", "alb"}},
    {"sw", "Swahili", {"swa"}},
    {"ta", "Tamil", {"tam"}},
    {"te", "Telugu", {"tel"}},
    {"tg", "Tajik", {"tgk"}},
    {"tk", "Turkmen", {"tuk"}},
    {"tl", "Tagalog", {"tgl"}},
    {"ur", "Urdu", {"urd"}},
    {"uz", "Uzbek", {"uzb"}},
    {"yi", "Yiddish", {"ji", "yid"}},
    {"yue", "Cantonese", {}},
    {"zu", "Zulu", {"zul"}},
};

// A macro-language whose members have codes of their own rather than regions of it.
struct macro_language {
  const char* code;
  std::vector<const char*> members;
};
const macro_language macro_languages[] = {{"no", {"nb", "nn"}}};

// Lower case (ASCII only, whatever the locale), '_' read as '-': the one spelling compared in.
unsigned char fold_char(char c) {
  if (c == '_') return '-';
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
  return static_cast<unsigned char>(c);
}

std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(fold_char(c));
  return out;
}

// Ordering and equality as if both sides were folded; folding a folded text changes nothing.
bool folded_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return fold_char(x) < fold_char(y); });
}

bool folded_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold_char(x) == fold_char(y); });
}

// The script an old Chinese folder's region is written in: zh_CN is Simplified, zh_TW Traditional.
void add_implied_script(std::string* code) {
  if (code->size() != 5 || code->compare(0, 3, "zh-") != 0) return;
  const std::string region = code->substr(3);
  if (region == "cn" || region == "sg" || region == "my") code->insert(3, "hans-");
  if (region == "tw" || region == "hk" || region == "mo") code->insert(3, "hant-");
}

struct spelling {
  std::string key;  // folded
  std::string code;
};

void add_spellings(const std::vector<language>& table, std::vector<spelling>* out) {
  for (const language& l : table) {
    std::string code = fold(l.code);
    add_implied_script(&code);
    out->push_back({fold(l.code), code});
    out->push_back({fold(l.name), code});
    for (const char* stem : l.stems) out->push_back({fold(stem), code});
  }
}

// Every spelling of both tables, sorted once for a search that neither folds nor allocates. When a
// spelling comes twice, the offered table's reading is the one kept.
const std::vector<spelling>& spellings() {
  static const std::vector<spelling> sorted = [] {
    std::vector<spelling> all;
    add_spellings(offered, &all);
    add_spellings(others, &all);
    std::stable_sort(all.begin(), all.end(), [](const spelling& a, const spelling& b) { return a.key < b.key; });
    all.erase(std::unique(all.begin(), all.end(), [](const spelling& a, const spelling& b) { return a.key == b.key; }),
              all.end());
    return all;
  }();
  return sorted;
}

// The code of a spelling in any case, or null.
const std::string* known_code(std::string_view text) {
  const std::vector<spelling>& all = spellings();
  auto at = std::lower_bound(all.begin(), all.end(), text,
                             [](const spelling& s, std::string_view t) { return folded_less(s.key, t); });
  return at != all.end() && folded_equal(at->key, text) ? &at->code : nullptr;
}

bool is_subtag(std::string_view part) {
  return part.size() >= 2 && part.size() <= 8 &&
         std::all_of(part.begin(), part.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// A code the tables do not list, read through them: its language part by the tables ("deu-CH" is
// "de-ch"), its parts as they are. Empty when the language part is not a known bare language or a
// part is not a code's part.
std::string composed_code(std::string_view text) {
  const size_t dash = text.find_first_of("-_");
  if (dash == std::string_view::npos) return "";
  const std::string* language = known_code(text.substr(0, dash));
  if (!language || language->find('-') != std::string::npos) return "";
  std::string code = *language + fold(text.substr(dash));
  for (size_t at = language->size(); at < code.size();) {
    size_t next = std::min(code.find('-', at + 1), code.size());
    if (!is_subtag(std::string_view(code).substr(at + 1, next - at - 1))) return "";
    at = next;
  }
  add_implied_script(&code);
  return code;
}

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

void add_macro_members(const std::string& code, std::vector<std::string>* codes) {
  for (const macro_language& m : macro_languages) {
    if (code == m.code) codes->insert(codes->end(), m.members.begin(), m.members.end());
  }
}

std::vector<std::string> known_words() {
  std::vector<std::string> words;
  for (const std::vector<language>* table : {&offered, &others}) {
    for (const language& l : *table) {
      words.emplace_back(l.code);
      words.emplace_back(l.name);
    }
  }
  return words;
}

}  // namespace

const std::vector<language>& language_table() { return offered; }

const std::vector<language>& other_languages() { return others; }

std::string stem_language(std::string_view stem) {
  if (const std::string* code = known_code(stem)) return *code;
  std::string code = composed_code(stem);
  if (!code.empty()) return code;
  code = fold(stem);
  add_implied_script(&code);
  return code;
}

bool language_covers(const std::string& code, const std::string& folder_code) {
  if (folder_code == code) return true;
  if (folder_code.size() <= code.size() || folder_code.compare(0, code.size(), code) != 0 ||
      folder_code[code.size()] != '-')
    return false;
  // Only a bare language or a script spreads over what follows it; a region is exactly itself.
  const size_t dash = code.rfind('-');
  if (dash == std::string::npos) return true;
  const std::string_view last = std::string_view(code).substr(dash + 1);
  return last.size() == 4 &&
         std::all_of(last.begin(), last.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

bool is_development_folder(std::string_view folder_stem, std::string_view development_region) {
  return stem_language(folder_stem) == stem_language(development_region);
}

bool resolve_language(std::string_view typed, std::vector<std::string>* codes, std::vector<std::string>* nearest) {
  codes->clear();
  nearest->clear();
  const std::string_view text = trimmed(typed);
  if (text.empty()) return false;
  const std::string* known = known_code(text);
  std::string code = known ? *known : composed_code(text);
  if (code.empty()) {
    *nearest = nearest_words(text, known_words(), 4, true);
    return false;
  }
  codes->push_back(code);
  add_macro_members(code, codes);
  return true;
}

bool is_base_stem(std::string_view stem) { return folded_equal(stem, "base"); }

}  // namespace pare::ctl
