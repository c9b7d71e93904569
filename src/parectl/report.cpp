/*
 * Turns a plan and the result of its run into what the user reads: tables and notes on a stdio
 * stream, one-sentence summaries, and a JSON document. The plan holds the items, the bundles and
 * the reasons, while the run result refers back to it by index, so both must come from the same
 * scan and the plan must not be reordered in between. Text and JSON are built separately from the
 * same figures: the text drops empty sections and cuts long lists, while the JSON carries its
 * lists whole. Sizes in the text go through one program-wide unit setting, which has to be made
 * before the first of them is printed; the JSON gives plain byte counts.
 */
#include "parectl/report.h"

#include "parectl/child.h"
#include "parectl/json_fields.h"
#include "parectl/languages.h"
#include "parectl/text_width.h"

#include <algorithm>
#include <map>
#include <cinttypes>
#include <cstring>
#include <numeric>

namespace pare::ctl {
namespace {

// Indexed by the integer value of `kind`, like every array of kind_count entries here: 0
// languages, 1 architectures, 2 stripping, 3 listed items. A change to the order of the enum has
// to be made in all these tables and in the tests for k == 0 or k == 3.
const char* const kind_label[kind_count] = {"languages", "architectures", "stripping", "listed items"};
const char* const item_word[kind_count] = {"folders", "files", "files", "items"};
const char* const one_word[kind_count] = {"folder", "file", "file", "item"};

// Gives the word without its number, since the tables print the number in a right-aligned column
// of its own.
const char* word_for(int k, uint64_t n) { return plural(n, one_word[k], item_word[k]); }

// Draws `width` cells, filled in proportion to value / most and rounded to the nearest cell. With
// a width of 20, 30 of 100 fills 6 cells; 1 of 100 comes to 0.2, rounds to none, and is raised to
// 1 so that something small still shows. A `most` of 0 is caught before the division.
std::string bar(uint64_t value, uint64_t most, int width, const style& s) {
  int filled = most == 0 ? 0 : static_cast<int>((static_cast<long double>(value) / most) * width + 0.5L);
  if (value > 0 && filled == 0) filled = 1;
  std::string out = s.color ? "\033[32m" : "";
  // Without color the empty cells are middle dots, so the full length of the bar can still be
  // seen. The block takes three bytes in UTF-8 and the dot two, so the byte length changes with
  // the filling and a printf field width could not pad the result.
  for (int i = 0; i < width; ++i) out += i < filled ? "\xe2\x96\x88" : (s.color ? " " : "\xc2\xb7");
  if (s.color) out += "\033[0m";
  return out;
}

std::string bold(const std::string& text, const style& s) { return s.color ? "\033[1m" + text + "\033[0m" : text; }

// The bundles that give the most, by the bytes `of` says each gives.
template <typename Of>
std::vector<size_t> top_bundles(size_t count, Of of, size_t limit) {
  // Sorts indices rather than bundles, so that the caller can use each one both for the path in
  // the plan and for the figure `of` reads, even when that figure lies in another array.
  std::vector<size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  // Bundles that give nothing are dropped first; a list that isn't empty therefore starts with a
  // figure above 0, and an empty one lets the caller leave out the heading too.
  order.erase(std::remove_if(order.begin(), order.end(), [&](size_t i) { return of(i) == 0; }), order.end());
  // Stable, so that bundles giving the same keep the order they have in the plan and the output
  // doesn't change from run to run. The cut to `limit` must come after the sort.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return of(a) > of(b); });
  if (order.size() > limit) order.resize(limit);
  return order;
}

// Expects `order` as top_bundles returns it, largest first, and the same `of` it was sorted by:
// the first figure sets the full length of the bar, and the others are drawn against it. The
// indices must be valid for p.bundles, which gives the paths.
void print_bundles(FILE* out, const plan& p, const std::vector<size_t>& order,
                   const std::function<uint64_t(size_t)>& of, const style& s) {
  if (order.empty()) return;
  uint64_t most = of(order.front());
  for (size_t i : order) {
    std::fprintf(out, "  %s %9s  %s\n", bar(of(i), most, 20, s).c_str(), human_bytes(of(i)).c_str(),
                 quoted_path(p.bundles[i].path).c_str());
  }
}

// A heading and the first notes under it, each with its reason, and how many more there are.
void print_notes(FILE* out, const std::string& heading, const std::vector<plan_note>& notes, size_t limit = 5) {
  // An empty list prints no heading either, so callers can pass a heading with a count in it
  // without testing the count first.
  if (notes.empty()) return;
  std::fprintf(out, "%s\n", heading.c_str());
  for (size_t i = 0; i < notes.size() && i < limit; ++i)
    std::fprintf(out, "  %s: %s\n", quoted_path(notes[i].path).c_str(), quoted_path(notes[i].reason).c_str());
  if (notes.size() > limit) std::fprintf(out, "  ... and %zu more\n", notes.size() - limit);
}

// Starts from an explicit array, so that no notes give [] in the output; a default-constructed
// nlohmann value would be written as null.
nlohmann::ordered_json notes_json(const std::vector<plan_note>& notes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const plan_note& n : notes) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    put_text(j, "path", n.path);
    put_text(j, "reason", n.reason);
    out.push_back(std::move(j));
  }
  return out;
}

nlohmann::ordered_json figures_json(const figures& f) {
  return {{"items", f.items}, {"bytes", f.bytes}, {"disk_bytes", f.disk_bytes}};
}

// Languages and listed items are removed whole and so can be moved. Thinning and stripping change
// a file that stays where it is, so they free space at once even when the trash is in use.
bool goes_to_trash(int k, bool trash) { return trash && (k == 0 || k == 3); }

// "remove 3 folders", "thin 1 file", "moved 2 items to the trash".
std::string kind_phrase(int k, uint64_t n, bool trash, bool past) {
  // The trash wording replaces the verb of the kind. Kind 0 with 1200 items gives "removed 1,200
  // folders" without the trash and "moved 1,200 folders to the trash" with it, when `past` is set.
  static const char* const noun[kind_count] = {"folder", "file", "file", "item"};
  static const char* const verb[kind_count][2] = {
      {"remove", "removed"}, {"thin", "thinned"}, {"strip", "stripped"}, {"remove", "removed"}};
  std::string count = with_thousands(n) + " " + noun[k] + (n == 1 ? "" : "s");
  if (goes_to_trash(k, trash)) return std::string(past ? "moved " : "move ") + count + " to the trash";
  return std::string(verb[k][past ? 1 : 0]) + " " + count;
}

// "a", "a and b", "a, b and c".
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  // The test for the first part comes before the one for the last, so a single part gets no " and
  // " before it. With three parts the separators are "", ", " and " and ".
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return out;
}

// What the work does, kind by kind, and what it frees now and once the trash is emptied.
std::string work_sentence(const figures (&f)[kind_count], bool trash, bool past) {
  // Needs at least one kind with items, or the sentence would start at its comma. With the trash
  // on, 3 folders of 5,000,000 bytes and 1 file thinned by 2,000,000 on disk give, in SI units,
  // "move 3 folders to the trash and thin 1 file, freeing 2.0 MB on disk now and 5.0 MB more once
  // the trash is emptied".
  std::vector<std::string> parts;
  uint64_t now = 0, later = 0;
  for (int k = 0; k < kind_count; ++k) {
    if (f[k].items == 0) continue;
    parts.push_back(kind_phrase(k, f[k].items, trash, past));
    // What goes to the trash takes its space until the trash is emptied; the plan has its size only.
    if (goes_to_trash(k, trash))
      later += f[k].bytes;
    else
      now += f[k].disk_bytes;
  }
  // When all of it goes to the trash, the sentence leaves out the part about space freed now
  // rather than report 0 B.
  if (later > 0 && now == 0) return joined(parts) + ", freeing " + human_bytes(later) + " once the trash is emptied";
  std::string out = joined(parts) + ", freeing " + human_bytes(now) + " on disk";
  if (later > 0) out += " now and " + human_bytes(later) + " more once the trash is emptied";
  return out;
}

// Changes a plain ASCII letter alone, whatever the locale; empty text and text that starts with a
// digit, a capital or a multi-byte character come back as they are.
std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// How free space changed, apart from what the run freed: other programs write and remove meanwhile,
// so the change is not the run's alone.
void print_volumes(FILE* out, const std::vector<volume_space>& volumes) {
  for (const volume_space& v : volumes) {
    // The figures are unsigned, so the smaller is taken from the larger and the direction is told
    // in words; a plain after - before would wrap to a huge number when free space went down.
    uint64_t change = v.after > v.before ? v.after - v.before : v.before - v.after;
    std::string how = change == 0 ? "unchanged"
                                  : std::string(v.after > v.before ? "up " : "down ") + human_bytes(change) +
                                        ", with what other programs did meanwhile";
    std::fprintf(out, "Free space on the volume of %s: %s before, %s after (%s)\n", quoted_path(v.path).c_str(),
                 human_bytes(v.before).c_str(), human_bytes(v.after).c_str(), how.c_str());
  }
}

// Shared by the one-line result and the summary, so that both tell of a stopped run in the same
// words. It has no full stop; the one-line result adds its own.
std::string items_left_line(size_t n) {
  return with_thousands(n) + (n == 1 ? " item" : " items") + " not done; run the same command again to finish";
}

// "German (de)" for a code the tables name, the code alone otherwise.
std::string language_label(const std::string& code) {
  // `code` must already have been through stem_language, because the codes of the tables are put
  // through it before they are compared. The first match wins, with language_table() searched
  // before other_languages(), and the label shows the code as the table spells it, which can
  // differ from the one passed in.
  for (const auto* table : {&language_table(), &other_languages()}) {
    for (const language& l : *table) {
      if (stem_language(l.code) == code) return std::string(l.name) + " (" + l.code + ")";
    }
  }
  return code;
}

}  // namespace

// Read by each call of human_bytes that names no units. It is a plain variable without a lock, so
// it should be set once at the start, before other threads format sizes; a later change would mix
// units in one report.
byte_units program_units = byte_units::si;

void set_byte_units(byte_units units) { program_units = units; }

std::string human_bytes(uint64_t bytes) { return human_bytes(bytes, program_units); }

std::string human_bytes(uint64_t bytes, byte_units units) {
  static const char* const si[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  static const char* const iec[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (units == byte_units::bytes) return with_thousands(bytes) + " B";
  const double step = units == byte_units::iec ? 1024 : 1000;
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Both tables have seven entries, so the size of `si` bounds the index for either; a unit added
  // to one must be added to the other. The largest uint64_t is about 18.4 EB, so the last unit is
  // enough for any input.
  while (value >= step && unit + 1 < sizeof si / sizeof si[0]) {
    value /= step;
    ++unit;
  }
  char text[32];
  // Below one step the count is exact and is printed from the integer, without a decimal: "999 B",
  // not "999.0 B".
  if (unit == 0)
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, (units == byte_units::iec ? iec : si)[unit]);
  return text;
}

std::string with_thousands(uint64_t n) {
  std::string digits = std::to_string(n), out;
  // A comma goes before a digit when the number of digits left, itself included, is a multiple of
  // three. For 1234567 that is at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567; the test
  // for i > 0 keeps 123 from becoming ",123".
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Worded from the planned totals, before anything is done. It ends in a space and no newline, so
// that the answer is typed on the same line. Meant for a plan that has items, since work_sentence
// needs some.
std::string confirmation_question(const plan& p, const ctl_options& o) {
  return capitalised(work_sentence(p.totals, o.trash, false)) + "? [y/N] ";
}

// A null `r` means that nothing was run: the plan was empty or this was a dry run. Otherwise the
// sentence is built from what was done, not from what was planned, and uses the trash setting
// recorded in the result rather than the one in the options.
std::string one_line_result(const plan& p, const run_result* r, const ctl_options& o) {
  if (r == nullptr)
    return p.items.empty() ? "Nothing to do." : "Dry run: would " + work_sentence(p.totals, o.trash, false) + ".";
  // Judged by items and not by bytes, so work that freed nothing still counts as a change. It also
  // keeps work_sentence from being called with no kind to name.
  bool any = std::any_of(std::begin(r->done), std::end(r->done), [](const figures& f) { return f.items > 0; });
  std::string out = any ? capitalised(work_sentence(r->done, r->trash, true)) : "Nothing was changed";
  // A stop returns early, because its ending tells the user how to go on; after a run that reached
  // its end, the items not done are merely counted.
  if (r->interrupted) return "Stopped. " + out + "; " + items_left_line(r->not_done.size()) + ".";
  if (!r->not_done.empty())
    out += "; " + with_thousands(r->not_done.size()) + (r->not_done.size() == 1 ? " item" : " items") + " not done";
  return out + ".";
}

namespace {

// The totals by kind asked for, and their sum.
void print_totals(FILE* out, const plan& p, const ctl_options& o, const style& s) {
  // Sums the rows as they are printed, so the total covers the kinds shown. An s.width of 0
  // selects the wide layout.
  figures total;
  // The wide rows take 64 columns; below that the same figures, closer together (57).
  const bool narrow = s.width > 0 && s.width < 66;
  for (int k = 0; k < kind_count; ++k) {
    const figures& f = p.totals[k];
    // A kind the user asked for gets its row even when it found nothing, which shows that it was
    // looked for; a kind not asked for gets none. Languages count as asked for by either list,
    // those to remove or those to keep.
    bool asked = (k == 0 && (!o.remove_languages.empty() || !o.keep_languages.empty())) ||
                 (k == 1 && !o.helper_archs.empty()) || (k == 2 && o.strip) || (k == 3 && !o.files.empty());
    if (!asked) continue;
    // One list of arguments serves both layouts, so the two format strings must keep the same six
    // %s fields in the same order and differ in their widths alone.
    std::fprintf(out, narrow ? "  %-13s %5s %-7s %9s %9s on disk%s\n" : "  %-14s %7s %-7s %10s   %10s on disk%s\n",
                 kind_label[k], with_thousands(f.items).c_str(), word_for(k, f.items), human_bytes(f.bytes).c_str(),
                 human_bytes(f.disk_bytes).c_str(), o.trash && (k == 0 || k == 3) ? " (to the trash)" : "");
    total.items += f.items;
    total.bytes += f.bytes;
    total.disk_bytes += f.disk_bytes;
  }
  // The empty string fills the column that holds "files" or "folders" in the rows above, so that
  // the sizes stay lined up.
  std::fprintf(out, narrow ? "  %-13s %5s %-7s %9s %9s on disk\n" : "  %-14s %7s %-7s %10s   %10s on disk\n", "total",
               with_thousands(total.items).c_str(), "", human_bytes(total.bytes).c_str(),
               human_bytes(total.disk_bytes).c_str());
}

// What the plan leaves alone or keeps, counted.
void print_left_alone(FILE* out, const plan& p) {
  // Folders and bundles are counted apart, so each pronoun follows its own number: three
  // localizations in one bundle read "removing them would break the bundle's seal". Here and
  // below, a count of 0 leaves its line out.
  if (p.signed_folders > 0)
    std::fprintf(out, "Left alone: %s in %s (removing %s would break %s seal; --include-signed removes %s too)\n",
                 counted(p.signed_folders, "localization", "localizations").c_str(),
                 counted(p.signed_bundles, "signed bundle", "signed bundles").c_str(),
                 plural(p.signed_folders, "it", "them"), plural(p.signed_bundles, "the bundle's", "their"),
                 plural(p.signed_folders, "it", "them"));
  if (p.protected_folders > 0)
    std::fprintf(out, "Kept: %s\n",
                 counted(p.protected_folders, "Base or development-region localization",
                         "Base and development-region localizations")
                     .c_str());
  if (p.sole_localizations > 0)
    std::fprintf(out, "Kept: %s\n",
                 counted(p.sole_localizations, "localization that is all its bundle has",
                         "localizations that are all their bundle has")
                     .c_str());
  if (p.holding_excluded > 0)
    std::fprintf(out, "Kept: %s (-x)\n",
                 counted(p.holding_excluded, "localization that holds something excluded",
                         "localizations that hold something excluded")
                     .c_str());
  if (p.skipped_bundles > 0)
    std::fprintf(out, "Skipped: %s (--skip-bundle)\n", counted(p.skipped_bundles, "bundle", "bundles").c_str());
  if (p.self_checking_bundles > 0)
    std::fprintf(
        out, "Skipped: %s (--include-bundle treats one like the others)\n",
        counted(p.self_checking_bundles, "bundle that checks its own code", "bundles that check their own code")
            .c_str());
  if (p.hard_linked > 0)
    std::fprintf(out, "Left alone: %s with other hard links (rewriting one name frees nothing)\n",
                 counted(p.hard_linked, "file", "files").c_str());
  if (p.in_cloud_files > 0)
    std::fprintf(out, "In the cloud, left alone: %s, %s (reading them would download them)\n",
                 counted(p.in_cloud_files, "file", "files").c_str(), human_bytes(p.in_cloud_bytes).c_str());
}

// The files and folders the plan names, with why: refused, unrunnable, merged, not entered or read,
// not possible; and a seal broken.
void print_named(FILE* out, const plan& p) {
  // The number in the heading comes from refused_files, while the lines and the "more" count come
  // from the list; with an empty list nothing is printed, whatever the number.
  print_notes(
      out,
      "Left alone: " +
          counted(p.refused_files, "universal file that can't be thinned:", "universal files that can't be thinned:"),
      p.refused);
  print_notes(out,
              "Left alone: " + counted(p.unrunnable.size(), "file", "files") +
                  " that thinning would leave without code a current Mac runs (--allow-unrunnable "
                  "thins them anyway):",
              p.unrunnable);
  // This one is a warning about work that is in the plan, unlike the notes around it. All the
  // pronouns follow the number of bundles.
  if (p.broken_seals > 0)
    std::fprintf(out,
                 "Warning: %s localizations, which breaks the seal of %s code signature: macOS may "
                 "refuse to open %s, or ask again for the permissions %s had, until %s signed again\n",
                 counted(p.broken_seals, "signed bundle loses", "signed bundles lose").c_str(),
                 plural(p.broken_seals, "its", "their"), plural(p.broken_seals, "it", "them"),
                 plural(p.broken_seals, "it", "they"), plural(p.broken_seals, "it is", "they are"));
  print_notes(out, "Taken once:", p.merged);
  print_notes(
      out, "Not entered (" + counted(p.other_volumes.size(), "other volume", "other volumes") + "):", p.other_volumes);
  print_notes(
      out,
      "Not scanned (" + counted(p.unreadable.size(), "folder could not be read", "folders could not be read") + "):",
      p.unreadable);
  print_notes(out, "Can't be done, so not planned (" + std::to_string(p.blocked.size()) + "):", p.blocked);
  if (p.strip_program_missing) std::fprintf(out, "Stripping is off: the strip program is not installed\n");
}

}  // namespace

// Also serves a dry run, where the heading alone differs. The closing list ranks at most ten
// bundles by what all kinds of work in them give together.
void print_plan(FILE* out, const plan& p, const ctl_options& o, const style& s) {
  std::fprintf(out, "%s\n", bold(o.dry_run ? "Would free (dry run, nothing is changed):" : "Plan:", s).c_str());
  print_totals(out, p, o, s);
  if (o.by_language) print_by_language(out, p);
  print_left_alone(out, p);
  print_named(out, p);
  // The same function ranks the bundles and is printed from, so the figures beside the bars agree
  // with their order.
  auto of = [&](size_t i) { return p.bundles[i].total_bytes(); };
  std::vector<size_t> order = top_bundles(p.bundles.size(), of, 10);
  if (!order.empty()) {
    std::fprintf(out, "%s\n", bold("Bundles that give the most:", s).c_str());
    print_bundles(out, p, order, of, s);
  }
}

// Meant for other programs to read: one record an item, the action, a tab and the path, in the
// order of the plan. Records end in a newline, with the path quoted, or in a NUL byte, with the
// path as it is.
void print_list(FILE* out, const plan& p, bool nul, bool trash) {
  static const char* const list_kind[kind_count] = {"remove", "thin", "strip", "remove"};
  for (const plan_item& item : p.items) {
    int k = static_cast<int>(item.what);
    const char* what = goes_to_trash(k, trash) ? "trash" : list_kind[k];
    if (nul) {
      std::fprintf(out, "%s\t", what);
      // Written by length and unquoted: a path can hold a newline or any other byte but NUL, so
      // the NUL that ends the record is enough to tell where it stops.
      std::fwrite(item.path.data(), 1, item.path.size(), out);
      std::fputc('\0', out);
    } else {
      std::fprintf(out, "%s\t%s\n", what, quoted_path(item.path).c_str());
    }
  }
}

// Groups the planned language folders by code, adding up folders of the same language from
// different bundles, and prints them largest first.
void print_by_language(FILE* out, const plan& p) {
  std::map<std::string, figures> by_code;
  for (const plan_item& item : p.items) {
    if (item.what != kind::languages) continue;
    // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is taken as the name.
    // A trailing slash would leave the name empty.
    std::string name = item.path.substr(item.path.rfind('/') + 1);
    // Cuts off the six characters of ".lproj", so "de.lproj" is looked up as "de". stem_language
    // then brings different spellings under one key, the form language_label compares with.
    by_code[stem_language(std::string_view(name).substr(0, name.size() - 6))].add(item.bytes, item.disk_bytes);
  }
  // The map hands over its rows in the order of the codes, and the stable sort keeps that order
  // among languages of equal size.
  std::vector<std::pair<std::string, figures>> rows(by_code.begin(), by_code.end());
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second.bytes > b.second.bytes; });
  if (rows.empty()) return;
  std::fprintf(out, "By language:\n");
  for (const auto& [code, f] : rows) {
    // Padded by columns, not bytes: a name in a wide script would pull its figures out of line.
    std::string label = quoted_path(language_label(code));
    // The min keeps the subtraction from wrapping when a label is wider than 24 columns; such a
    // label is printed whole and pushes its figures to the right. "German (de)" takes 11 columns
    // and gets 13 spaces.
    label.append(24 - std::min<size_t>(24, text_columns(label)), ' ');
    std::fprintf(out, "  %s %7s %-7s %10s   %10s on disk\n", label.c_str(), with_thousands(f.items).c_str(),
                 f.items == 1 ? "folder" : "folders", human_bytes(f.bytes).c_str(), human_bytes(f.disk_bytes).c_str());
  }
}

namespace {

// What was freed by kind, and in all; returns the disk space freed.
uint64_t print_freed(FILE* out, const plan& p, const run_result& r, const style& s) {
  // Trashed kinds add to the total of bytes but not to the disk space: 5 MB moved to the trash and
  // 2 MB thinned away give a total of 7.0 MB with 2.0 MB on disk. The caller prints the returned
  // figure as what the run freed.
  figures total;
  const bool narrow = s.width > 0 && s.width < 66;  // as the plan's table
  for (int k = 0; k < kind_count; ++k) {
    const figures& f = r.done[k];
    // A row is left out when the plan had no items of the kind and nothing was freed either. Work
    // done outside the plan thus still shows, as so many "of 0".
    if (p.totals[k].items == 0 && f.bytes == 0) continue;
    bool trashed = r.trash && (k == 0 || k == 3);
    std::fprintf(
        out, narrow ? "  %-13s %5s of %-5s %9s %s\n" : "  %-14s %7s of %-7s %10s   %s\n", kind_label[k],
        with_thousands(f.items).c_str(), with_thousands(p.totals[k].items).c_str(), human_bytes(f.bytes).c_str(),
        trashed ? "moved to the trash, freed when it is emptied" : (human_bytes(f.disk_bytes) + " on disk").c_str());
    total.bytes += f.bytes;
    total.disk_bytes += trashed ? 0 : f.disk_bytes;
  }
  // The blank field is as wide as the two counts and the " of " between them: 5 + 4 + 5 = 14 in
  // the narrow layout, 7 + 4 + 7 = 18 in the wide one. Change them together.
  std::fprintf(out, narrow ? "  %-13s %14s %9s %s on disk\n" : "  %-14s %18s %10s   %s on disk\n", "total", "",
               human_bytes(total.bytes).c_str(), human_bytes(total.disk_bytes).c_str());
  return total.disk_bytes;
}

// The planned items not done, with why (after a stop, how many are left).
void print_not_done(FILE* out, const plan& p, const run_result& r, const style& s) {
  // After a stop the rest of the plan may be long and has one common reason, so the count is
  // enough unless verbose output was asked for. A run that reached its end lists up to 20 items,
  // or all of them when verbose.
  if (r.interrupted && !r.not_done.empty() && !s.verbose) {
    std::fprintf(out, "%s\n", items_left_line(r.not_done.size()).c_str());
  } else if (!r.not_done.empty()) {
    const size_t limit = s.verbose ? r.not_done.size() : 20;
    std::string heading = r.interrupted ? "Not done, since the run was stopped (" : "Not done (";
    std::fprintf(out, "%s\n", bold(heading + std::to_string(r.not_done.size()) + "):", s).c_str());
    for (size_t i = 0; i < r.not_done.size() && i < limit; ++i) {
      // not_done holds indices into p.items, and reasons[i] belongs to not_done[i], not to the
      // item of that number in the plan.
      const plan_item& item = p.items[r.not_done[i]];
      std::fprintf(out, "  %-13s %s\n", kind_name(item.what), quoted_path(item.path).c_str());
      // Indented by 16 columns, which puts the reason under the path: 2 spaces, 13 for the kind
      // and 1 between. After a stop the heading already gives the reason.
      if (!r.interrupted) std::fprintf(out, "                %s\n", quoted_path(r.reasons[i]).c_str());
    }
    if (r.not_done.size() > limit) std::fprintf(out, "  ... and %zu more\n", r.not_done.size() - limit);
    if (r.interrupted) std::fprintf(out, "Run the same command again to finish.\n");
  }
}

}  // namespace

// Goes from what was freed to what was not: the figures, the bundles, the volumes, work outside
// the plan, items not done, then the notes carried over from the plan and what the helper
// reported. `r` must be the result of running this very `p`.
void print_summary(FILE* out, const plan& p, const run_result& r, const style& s) {
  std::fprintf(out, "%s\n", bold(r.interrupted ? "Stopped. Freed so far:" : "Freed:", s).c_str());
  const uint64_t freed = print_freed(out, p, r, s);
  std::fprintf(out, "This run freed %s on disk.\n", human_bytes(freed).c_str());
  // The figures come from the run and the paths from the plan, so r.bundles has to run parallel to
  // p.bundles, entry for entry.
  auto of = [&](size_t i) { return r.bundles[i].bytes; };
  std::vector<size_t> order = top_bundles(r.bundles.size(), of, 10);
  if (!order.empty()) {
    std::fprintf(out, "%s\n", bold("Bundles that gave the most:", s).c_str());
    print_bundles(out, p, order, of, s);
  }
  print_volumes(out, r.volumes);
  // unplanned_records counts them all, while `unplanned` may hold fewer paths. The comparison
  // before the subtraction keeps the unsigned difference from wrapping.
  if (r.unplanned_records > 0) {
    std::fprintf(out, "%s\n",
                 bold("Also done, though not in the plan (" + std::to_string(r.unplanned_records) + "):", s).c_str());
    for (const std::string& path : r.unplanned) std::fprintf(out, "  %s\n", quoted_path(path).c_str());
    if (r.unplanned_records > r.unplanned.size())
      std::fprintf(out, "  ... and %" PRIu64 " more\n", r.unplanned_records - r.unplanned.size());
  }
  print_not_done(out, p, r, s);
  print_notes(out,
              "Not scanned, so not done (" + counted(p.unreadable.size(), "folder", "folders") + "):", p.unreadable);
  // A copy, since the plan is const: files refused and files that would be left unrunnable are two
  // lists in the plan but share one heading and one limit here.
  std::vector<plan_note> left_alone = p.refused;
  left_alone.insert(left_alone.end(), p.unrunnable.begin(), p.unrunnable.end());
  print_notes(out, "Left alone, as the plan said (" + counted(left_alone.size(), "file", "files") + "):", left_alone);
  print_notes(out, "Not done, as the plan said (" + std::to_string(p.blocked.size()) + "):", p.blocked);
  if (!r.messages.empty()) {
    std::fprintf(out, "%s\n", bold("The helper said (" + std::to_string(r.messages.size()) + "):", s).c_str());
    for (size_t i = 0; i < r.messages.size() && i < 20; ++i)
      std::fprintf(out, "  %s\n", quoted_path(r.messages[i].text).c_str());
    if (r.messages.size() > 20) std::fprintf(out, "  ... and %zu more\n", r.messages.size() - 20);
  }
  if (r.helper_failed) std::fprintf(out, "The helper failed: %s\n", escaped_text(r.helper_failure).c_str());
  // The restore command is offered when the run was recorded and something did go to the trash. A
  // recorded run that moved nothing gets the pointer to the history instead, and an unrecorded one
  // gets neither.
  if (!r.journal_id.empty() && !r.trashed.empty())
    std::fprintf(out, "Recorded as run %s: parectl restore %s puts back what went to the trash.\n",
                 r.journal_id.c_str(), r.journal_id.c_str());
  else if (!r.journal_id.empty())
    std::fprintf(out, "Recorded as run %s (parectl history lists the runs).\n", r.journal_id.c_str());
}

// Uses ordered_json so that keys are written in the order they are added here. Unlike the printed
// plan, it holds every item and every note, and each kind has its totals even when they are 0.
nlohmann::ordered_json plan_json(const plan& p) {
  nlohmann::ordered_json plan_json = nlohmann::ordered_json::object();
  nlohmann::ordered_json totals = nlohmann::ordered_json::object();
  for (int k = 0; k < kind_count; ++k) totals[kind_name(static_cast<kind>(k))] = figures_json(p.totals[k]);
  plan_json["totals"] = std::move(totals);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const plan_item& item : p.items) {
    nlohmann::ordered_json j = {{"kind", kind_name(item.what)}};
    put_text(j, "path", item.path);
    j["bytes"] = item.bytes;
    j["disk_bytes"] = item.disk_bytes;
    // A negative index marks an item that lies in no bundle. The key is written as null then, so
    // that readers find the same keys in every item.
    if (item.bundle >= 0)
      put_text(j, "bundle", p.bundles[static_cast<size_t>(item.bundle)].path);
    else
      j["bundle"] = nullptr;
    items.push_back(std::move(j));
  }
  plan_json["items"] = std::move(items);
  nlohmann::ordered_json bundles = nlohmann::ordered_json::array();
  for (const bundle_info& b : p.bundles) {
    // Bundles the plan takes nothing from are left out, so positions in this array don't match
    // p.bundles; items name their bundle by path for that reason.
    if (b.total_bytes() == 0) continue;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    put_text(j, "path", b.path);
    put_text(j, "identifier", b.identifier);
    j["bytes"] = b.total_bytes();
    for (int k = 0; k < kind_count; ++k) j[kind_name(static_cast<kind>(k))] = figures_json(b.by_kind[k]);
    bundles.push_back(std::move(j));
  }
  plan_json["bundles"] = std::move(bundles);
  plan_json["left_alone"] = {{"signed_localizations", p.signed_folders},
                             {"signed_bundles", p.signed_bundles},
                             {"protected_localizations", p.protected_folders},
                             {"sole_localizations", p.sole_localizations},
                             {"localizations_holding_excluded", p.holding_excluded},
                             {"skipped_bundles", p.skipped_bundles},
                             {"self_checking_bundles", p.self_checking_bundles},
                             {"hard_linked_files", p.hard_linked},
                             {"in_cloud_files", p.in_cloud_files},
                             {"in_cloud_bytes", p.in_cloud_bytes},
                             {"refused_files", p.refused_files},
                             {"refused", notes_json(p.refused)},
                             {"unrunnable", notes_json(p.unrunnable)},
                             {"broken_seals", p.broken_seals}};
  plan_json["merged"] = notes_json(p.merged);
  plan_json["other_volumes"] = notes_json(p.other_volumes);
  plan_json["unreadable"] = notes_json(p.unreadable);
  plan_json["blocked"] = notes_json(p.blocked);
  return plan_json;
}

nlohmann::ordered_json record_json(const char* kind, const std::string& path, uint64_t count) {
  nlohmann::ordered_json j = {{"kind", kind}};
  put_text(j, "path", path);
  j["bytes"] = count;
  return j;
}

// Needs the plan the run was made from: items not done are looked up in it by index, and reasons
// must be as long as not_done.
nlohmann::ordered_json result_json(const plan& p, const run_result& r, const json_outcome& outcome) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  nlohmann::ordered_json totals = nlohmann::ordered_json::object();
  for (int k = 0; k < kind_count; ++k) totals[kind_name(static_cast<kind>(k))] = figures_json(r.done[k]);
  result["totals"] = std::move(totals);
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  // A record holds a path and a count but no kind. record_kinds works the kind out from the plan
  // and the trash setting, and is handed the records one after another in the order of the run.
  record_kinds kinds(p, r.trash);
  for (const auto& [path, count] : r.records) records.push_back(record_json(kinds.next(path, count), path, count));
  result["records"] = std::move(records);
  nlohmann::ordered_json not_done = nlohmann::ordered_json::array();
  for (size_t n = 0; n < r.not_done.size(); ++n) {
    const plan_item& item = p.items[r.not_done[n]];
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    put_text(j, "path", item.path);
    j["kind"] = kind_name(item.what);
    put_text(j, "reason", r.reasons[n]);
    not_done.push_back(std::move(j));
  }
  result["not_done"] = std::move(not_done);
  // The number of records is written beside the paths because the list can be shorter than the
  // count.
  nlohmann::ordered_json unplanned = {{"records", r.unplanned_records}, {"bytes", r.unplanned_bytes}};
  put_text_list(unplanned, "paths", r.unplanned);
  result["unplanned"] = std::move(unplanned);
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const helper_message& m : r.messages) messages.push_back(message_json(m.priority, m.text));
  result["messages"] = std::move(messages);
  nlohmann::ordered_json trashed = nlohmann::ordered_json::array();
  for (const auto& [item, destination] : r.trashed) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    put_text(j, "path", item);
    put_text(j, "trash_path", destination);
    trashed.push_back(std::move(j));
  }
  result["trashed"] = std::move(trashed);
  nlohmann::ordered_json volumes = nlohmann::ordered_json::array();
  for (const volume_space& v : r.volumes) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    put_text(j, "path", v.path);
    j["free_before"] = v.before;
    j["free_after"] = v.after;
    volumes.push_back(std::move(j));
  }
  result["volumes"] = std::move(volumes);
  result["trash"] = r.trash;
  // Null when the run was not recorded. Both branches are wrapped in the JSON type because the two
  // sides of ?: need a common one, which nullptr and a string don't have.
  result["journal"] = r.journal_id.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.journal_id);
  // Present when there is an error to tell, as is helper_failure below; readers must allow for
  // either key to be absent.
  if (!r.journal_error.empty()) put_text(result, "journal_error", r.journal_error);
  result["interrupted"] = r.interrupted;
  if (r.helper_failed) put_text(result, "helper_failure", r.helper_failure);
  result["status"] = outcome.status;
  result["seconds"] = outcome.run_seconds;
  return result;
}

// A smaller number is graver: priorities up to 3 are reported as errors, 4 and above as warnings.
nlohmann::ordered_json message_json(int priority, const std::string& text) {
  nlohmann::ordered_json j = {{"priority", priority <= 3 ? "error" : "warning"}};
  put_text(j, "text", text);
  return j;
}

// Records the options the work was done with. Strings assigned directly, such as languages and
// architectures, must be valid UTF-8, because nlohmann's dump throws on other bytes by default;
// paths and patterns go through put_text and put_text_list instead.
nlohmann::ordered_json options_json(const ctl_options& o) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  put_text_list(j, "roots", o.roots);
  j["remove_languages"] = o.remove_languages;
  j["keep_languages"] = o.keep_languages;
  j["architectures"] = o.helper_archs;
  put_text_list(j, "excludes", o.excludes);
  put_text_list(j, "skip_bundles", o.skip_bundles);
  put_text_list(j, "files", o.files);
  j["strip"] = o.strip;
  j["trash"] = o.trash;
  j["dry_run"] = o.dry_run;
  j["yes"] = o.yes;
  j["include_signed"] = o.include_signed;
  j["allow_root_folder"] = o.allow_root_folder;
  j["allow_unrunnable"] = o.allow_unrunnable;
  j["cross_volumes"] = o.cross_volumes;
  j["jobs"] = o.trash ? 0 : o.jobs;  // moves into the trash are made on one thread
  // With no helper named in the options, the default path is written out, so the document shows
  // which program is meant rather than an empty string.
  put_text(j, "pare", o.pare_path.empty() ? default_helper_path() : o.pare_path);
  j["units"] = o.units == byte_units::iec ? "iec" : o.units == byte_units::bytes ? "bytes" : "si";
  j["self_checking_bundles"] = o.self_checking_bundles;
  put_text(j, "config", o.config_path);
  return j;
}

// The plan and the result appear when they are given, and a result without its plan is left out,
// since its indices mean nothing alone. Status and seconds are repeated at the top so that they
// can be read even when there is no result; the seconds inside the result are those of the run.
nlohmann::ordered_json to_json(const ctl_options& o, const plan* p, const run_result* r, const json_outcome& outcome) {
  nlohmann::ordered_json doc = {{"version", json_version}, {"dry_run", o.dry_run}, {"options", options_json(o)}};
  if (p != nullptr) doc["plan"] = plan_json(*p);
  if (p != nullptr && r != nullptr) doc["result"] = result_json(*p, *r, outcome);
  doc["status"] = outcome.status;
  doc["seconds"] = outcome.seconds;
  return doc;
}

}  // namespace pare::ctl
