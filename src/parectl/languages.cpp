#include "parectl/languages.h"

#include "parectl/suggest.h"

#include <algorithm>
#include <cctype>

namespace pare::ctl {
namespace {

// Codes as Apple's own bundles spell their folders; the stems are the other spellings met in
// applications: legacy English names, underscores, and the regions that have a folder of their own.
const std::vector<language> table = {
    {"ar", "Arabic", {"ar_SA", "ar-SA", "ar_AE", "ar-AE", "ar_EG", "ar-EG"}},
    {"bg", "Bulgarian", {"bg_BG", "bg-BG"}},
    {"ca", "Catalan", {"ca_ES", "ca-ES"}},
    {"cs", "Czech", {"cs_CZ", "cs-CZ"}},
    {"da", "Danish", {"da_DK", "da-DK"}},
    {"de", "German", {"de_DE", "de-DE", "de_AT", "de-AT", "de_CH", "de-CH", "de_LU", "de-LU", "de_LI", "de-LI"}},
    {"el", "Greek", {"el_GR", "el-GR"}},
    {"en", "English", {"en_US", "en-US"}},
    {"en-AU", "Australian English", {"en_AU"}},
    {"en-CA", "Canadian English", {"en_CA"}},
    {"en-GB", "British English", {"en_GB", "en_UK", "en-UK"}},
    {"en-IN", "Indian English", {"en_IN"}},
    {"es", "Spanish", {"es_ES", "es-ES"}},
    {"es-419",
     "Latin American Spanish",
     {"es_419", "es_MX", "es-MX", "es_AR", "es-AR", "es_CO", "es-CO", "es_CL", "es-CL", "es_US", "es-US"}},
    {"et", "Estonian", {"et_EE", "et-EE"}},
    {"fa", "Persian", {"fa_IR", "fa-IR", "Farsi"}},
    {"fi", "Finnish", {"fi_FI", "fi-FI"}},
    {"fr", "French", {"fr_FR", "fr-FR", "fr_BE", "fr-BE", "fr_CH", "fr-CH", "fr_LU", "fr-LU"}},
    {"fr-CA", "Canadian French", {"fr_CA"}},
    {"he", "Hebrew", {"he_IL", "he-IL", "iw"}},
    {"hi", "Hindi", {"hi_IN", "hi-IN"}},
    {"hr", "Croatian", {"hr_HR", "hr-HR"}},
    {"hu", "Hungarian", {"hu_HU", "hu-HU"}},
    {"id", "Indonesian", {"id_ID", "id-ID"}},
    {"is", "Icelandic", {"is_IS", "is-IS"}},
    {"it", "Italian", {"it_IT", "it-IT", "it_CH", "it-CH"}},
    {"ja", "Japanese", {"ja_JP", "ja-JP"}},
    {"kk", "Kazakh", {"kk_KZ", "kk-KZ"}},
    {"ko", "Korean", {"ko_KR", "ko-KR"}},
    {"lt", "Lithuanian", {"lt_LT", "lt-LT"}},
    {"lv", "Latvian", {"lv_LV", "lv-LV"}},
    {"ms", "Malay", {"ms_MY", "ms-MY"}},
    {"nb", "Norwegian Bokmal", {"Norwegian", "no", "nb_NO", "nb-NO", "no_NO", "no-NO"}},
    {"nl", "Dutch", {"nl_NL", "nl-NL", "nl_BE", "nl-BE"}},
    {"pl", "Polish", {"pl_PL", "pl-PL"}},
    {"pt-BR", "Brazilian Portuguese", {"pt_BR"}},
    {"pt-PT", "Portuguese", {"pt", "pt_PT"}},
    {"ro", "Romanian", {"ro_RO", "ro-RO"}},
    {"ru", "Russian", {"ru_RU", "ru-RU"}},
    {"sk", "Slovak", {"sk_SK", "sk-SK"}},
    {"sl", "Slovenian", {"sl_SI", "sl-SI"}},
    {"sr", "Serbian", {"sr_RS", "sr-RS"}},
    {"sv", "Swedish", {"sv_SE", "sv-SE"}},
    {"th", "Thai", {"th_TH", "th-TH"}},
    {"tr", "Turkish", {"tr_TR", "tr-TR"}},
    {"uk", "Ukrainian", {"uk_UA", "uk-UA"}},
    {"vi", "Vietnamese", {"vi_VN", "vi-VN"}},
    {"zh-Hans", "Simplified Chinese", {"zh_Hans", "zh_CN", "zh-CN", "zh_SG", "zh-SG"}},
    {"zh-Hant", "Traditional Chinese", {"zh_Hant", "zh_TW", "zh-TW"}},
    {"zh-HK", "Hong Kong Chinese", {"zh_HK", "zh-Hant-HK", "zh_Hant_HK"}},
};

// Lower case, '_' read as '-': the one spelling everything is compared in.
std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// The table's code for a name, stem or code in any spelling, or empty.
std::string table_code(std::string_view text) {
  const std::string folded = fold(text);
  for (const language& l : table) {
    if (fold(l.code) == folded || fold(l.name) == folded) return fold(l.code);
    for (const char* stem : l.stems) {
      if (fold(stem) == folded) return fold(l.code);
    }
  }
  return "";
}

}  // namespace

const std::vector<language>& language_table() { return table; }

std::string stem_language(std::string_view stem) {
  std::string code = table_code(stem);
  return code.empty() ? fold(stem) : code;
}

bool language_covers(const std::string& code, const std::string& folder_code) {
  return folder_code == code || (folder_code.size() > code.size() && folder_code.compare(0, code.size(), code) == 0 &&
                                 folder_code[code.size()] == '-');
}

bool resolve_language(std::string_view typed, std::vector<std::string>* codes, std::vector<std::string>* nearest) {
  codes->clear();
  nearest->clear();
  if (typed.empty()) return false;
  // A bare language that the table has with regions or scripts ("zh", "pt") means all of them.
  const std::string folded = fold(typed);
  for (const language& l : table) {
    if (language_covers(folded, fold(l.code))) {
      codes->push_back(folded);
      return true;
    }
  }
  std::string code = table_code(typed);
  if (!code.empty()) {
    codes->push_back(code);
    return true;
  }
  std::vector<std::string> known;
  for (const language& l : table) {
    known.emplace_back(l.code);
    known.emplace_back(l.name);
  }
  *nearest = nearest_words(typed, known, 4, true);
  return false;
}

bool is_base_stem(std::string_view stem) { return fold(stem) == "base"; }

}  // namespace pare::ctl
