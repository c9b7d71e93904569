// The journal parectl keeps of its runs, read back and acted on: where it lives, which folders and
// files it trusts, which journals it refuses, and putting an item back from the trash.
#include "parectl/journal.h"
#include "parectl/json_fields.h"
#include "parectl/restore.h"
#include "parectl/seam.h"
#include "removal/removal.h"
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstring>

using namespace pare;
using namespace pare::ctl;
using namespace pare_test;

namespace {

// lstat gives the mode of the name itself, even for a link. The mask keeps the permission bits
// with the set-id and sticky bits and drops the file type. A missing path gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(journal_location, follows_the_user_and_the_system) {
  // `made` says whether the base folder may be created: yes below a user's home, no for the system
  // folders used by root. On macOS the XDG variable is ignored even when absolute. A home that is
  // empty or not absolute gives an empty base.
  struct row {
    uid_t euid;
    std::string home;
    const char* xdg;
    bool macos;
    std::string base;
    bool made;
  } rows[] = {
      {0, "/root", nullptr, false, "/var/lib", false},
      {0, "/root", "/root/state", false, "/var/lib", false},  // root's journal is never the user's choice
      {0, "/var/root", nullptr, true, "/Library/Application Support", false},
      {501, "/home/a", nullptr, false, "/home/a/.local/state", true},
      {501, "/home/a", "/home/a/st", false, "/home/a/st", true},
      {501, "/home/a", "relative/st", false, "/home/a/.local/state", true},  // not absolute: ignored
      {501, "/home/a", "", false, "/home/a/.local/state", true},
      {501, "/Users/a", "/Users/a/st", true, "/Users/a/Library/Application Support", true},
      {501, "", nullptr, false, "", false},
      {501, "not/absolute", nullptr, false, "", false},
  };
  for (const row& r : rows) {
    journal_location where = journal_location_for(r.euid, r.home, r.xdg, r.macos);
    EXPECT_EQ(where.base, r.base) << r.euid << " " << r.home << " " << (r.xdg ? r.xdg : "-");
    // An empty base means there is no place for a journal, so the other parts of the answer are
    // not looked at.
    if (!r.base.empty()) {
      EXPECT_EQ(where.make_base, r.made) << r.base;
      EXPECT_EQ(where.runs_path(), r.base + "/pare/runs");
    }
  }
}

TEST(journal_ids, name_the_start_and_sort_by_it) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The zone is set to UTC above so that the expected digits don't depend on the machine's own.
  EXPECT_EQ(run_id_for(0), "19700101-000000");
  // 86400 seconds are one day and 61 are a minute and a second, which gives 00:01:01 on 2 January.
  EXPECT_EQ(utc_time_text(86400 + 61), "1970-01-02T00:01:01Z");
  // An id is a date, a time and, for later runs in the same second, a number of at most four
  // digits: 9999 is accepted and 10000 refused.
  for (const char* good : {"20261231-211923", "20261231-211923-2", "20261231-211923-9999"})
    EXPECT_TRUE(is_run_id(good)) << good;
  // Ids become file names in the runs folder, so one with ".." or a slash must not pass, at its
  // start or at its end.
  for (const char* bad : {"", "20261231-21192", "20261231_211923", "2026123a-211923", "20261231-211923-",
                          "20261231-211923x2", "../20261231-211923", "20261231-211923-2/..", "20261231-211923-10000"})
    EXPECT_FALSE(is_run_id(bad)) << bad;
}

// The lengths 0 to 3 go through the cases of padding: one byte leaves two "=", two bytes leave
// one, three leave none. The string of 256 values includes NUL and bytes that are not text.
TEST(base64_text, round_trips_every_byte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  for (const std::string& bytes : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), all}) {
    std::string back;
    ASSERT_TRUE(from_base64(base64(bytes), &back));
    EXPECT_EQ(back, bytes);
  }
  std::string out;
  // The texts fail for different reasons: a length that is no multiple of four, too much padding,
  // a character outside the alphabet, and padding before the data.
  for (const char* bad : {"a", "ab=", "a===", "ab!d", "=abc"}) EXPECT_FALSE(from_base64(bad, &out)) << bad;
}

// A journal as parectl writes one, line by line, for items under /apps.
class journal_text : public testing::Test {
 protected:
  // The id, the written time and the count of seconds name the same moment. Items must lie under
  // the root /apps or be the listed file /extra/cache, which is what the refusals are measured
  // against.
  void SetUp() override {
    header = {{"type", "run"},
              {"version", 1},
              {"id", "20261231-211923"},
              {"started", "2026-12-31T21:19:23Z"},
              {"started_at", 1798751963},
              {"command", {"parectl", "-t", "-l", "en", "/apps"}},
              {"roots", {"/apps"}},
              {"files", {"/extra/cache"}},
              {"trash", true}};
  }
  // Only a trashed item gets a trash path. It is built from the program's own trash folder for
  // that path plus the item's last name, because the reader checks the two against each other.
  nlohmann::ordered_json item(const std::string& path, const std::string& action = "trashed") {
    nlohmann::ordered_json j = {{"type", "item"}, {"kind", "languages"}, {"action", action}};
    // A path may hold bytes that are not UTF-8, which the JSON library refuses to write as a
    // string, so paths go through put_text.
    put_text(j, "path", path);
    if (action == "trashed")
      put_text(j, "trash_path", trash_folder_for(program_context(), path) + "/" + path.substr(path.rfind('/') + 1));
    j["dev"] = 2049;
    j["ino"] = 77;
    j["bytes"] = 1000;
    j["disk_bytes"] = 4096;
    return j;
  }
  std::string text_of(const std::vector<nlohmann::ordered_json>& lines) {
    std::string text = header.dump() + "\n";
    for (const auto& l : lines) text += l.dump() + "\n";
    return text;
  }
  nlohmann::ordered_json header;
  journal_run run;
  std::string reason;
};

TEST_F(journal_text, reads_what_a_run_wrote) {
  std::string odd_name = "/apps/A.app/Contents/Resources/d\xff.lproj";  // not UTF-8: kept exactly
  nlohmann::ordered_json end = {
      {"type", "end"}, {"ended", "2026-12-31T21:19:30Z"}, {"status", 0}, {"interrupted", false}};
  // A restored line names its item by path and trash path together, so both must repeat what the
  // item line says.
  nlohmann::ordered_json restored = {{"type", "restored"}};
  put_text(restored, "path", "/apps/A.app/Contents/Resources/de.lproj");
  put_text(restored, "trash_path", item("/apps/A.app/Contents/Resources/de.lproj")["trash_path"].get<std::string>());
  std::string text = text_of({item("/apps/A.app/Contents/Resources/de.lproj"),
                              item(odd_name),
                              item("/extra/cache", "deleted"),
                              end,
                              {{"type", "restore"}},
                              restored,
                              {{"type", "a later kind of line"}}});
  // The text ends in half a line without a line end. That is what a kill during a write leaves,
  // and the lines before it must still count.
  ASSERT_TRUE(parse_journal(text + "{\"type\":\"item\",\"kind\"", &run, &reason)) << reason;  // cut short by a kill
  EXPECT_EQ(run.id, "20261231-211923");
  EXPECT_EQ(run.roots, (std::vector<std::string>{"/apps"}));
  EXPECT_TRUE(run.trash);
  EXPECT_EQ(run.status, 0);
  // This counts the restore line, which stands for one restore as a whole; the restored line after
  // it marks the single item. The line of an unknown type is passed over, so a newer journal can
  // still be read.
  EXPECT_EQ(run.restores, 1u);
  ASSERT_EQ(run.items.size(), 3u);
  EXPECT_TRUE(run.items[0].restored);
  EXPECT_EQ(run.items[1].path, odd_name);
  EXPECT_FALSE(run.items[1].restored);
  // The third item lies outside /apps and is accepted because the run listed it by name.
  EXPECT_EQ(run.items[2].action, "deleted");
  EXPECT_EQ(run.items[0].dev, 2049u);
  EXPECT_EQ(run.items[0].disk_bytes, 4096u);

  // A run that was killed has no end.
  ASSERT_TRUE(parse_journal(text_of({item("/apps/B.app/x.lproj")}), &run, &reason)) << reason;
  // -1 stands for "no end line", since 0 is the status of a run that ended well.
  EXPECT_EQ(run.status, -1);
  EXPECT_TRUE(run.ended.empty());
}

// Acting on a journal moves files, so its paths are checked before they are used. Each row spoils
// one thing in an otherwise correct journal and expects the message for it.
TEST_F(journal_text, refuses_one_changed_by_hand) {
  nlohmann::ordered_json elsewhere = item("/apps/A.app/x.lproj");
  elsewhere["trash_path"] = "/tmp/x.lproj";
  // The item has to lie directly in the trash folder; a path further down is refused even though
  // it begins with the right folder.
  nlohmann::ordered_json into_subfolder = item("/apps/A.app/x.lproj");
  into_subfolder["trash_path"] = trash_folder_for(program_context(), "/apps/A.app/x.lproj") + "/sub/x.lproj";
  // This begins with the trash folder as well, but ".." leads out of it.
  nlohmann::ordered_json dotdot = item("/apps/A.app/x.lproj");
  dotdot["trash_path"] = trash_folder_for(program_context(), "/apps/A.app/x.lproj") + "/..";
  nlohmann::ordered_json negative = item("/apps/A.app/x.lproj");
  // An inode number can't be negative; read into an unsigned field, -1 would turn into a huge
  // valid-looking one.
  negative["ino"] = -1;
  nlohmann::ordered_json unknown_action = item("/apps/A.app/x.lproj");
  unknown_action["action"] = "moved";
  nlohmann::ordered_json stray_restore = {
      {"type", "restored"}, {"path", "/apps/A.app/y.lproj"}, {"trash_path", "/t/y"}};
  // The text before the NUL is the correct trash path, and a system call would see only that part.
  // The whole string has to be compared for the change to show.
  nlohmann::ordered_json nul_in_trash = item("/apps/A.app/x.lproj");
  put_text(nul_in_trash, "trash_path", nul_in_trash["trash_path"].get<std::string>() + std::string("\0y", 2));
  // A planned line has no trash path yet, but the place it names must pass the same test as an
  // item's.
  nlohmann::ordered_json planned_outside = item("/etc/x", "trashed");
  planned_outside["type"] = "planned";
  planned_outside.erase("trash_path");
  // 4294967301 is 2^32 + 5, so cutting it to 32 bits would turn it into an ordinary looking 5. The
  // range has to be tested before the number is narrowed.
  nlohmann::ordered_json end_status_too_big = {
      {"type", "end"}, {"ended", "2026-12-31T21:19:30Z"}, {"status", 4294967301ULL}, {"interrupted", false}};
  nlohmann::ordered_json second_run = header;
  nlohmann::ordered_json bad_root = header;
  bad_root["roots"] = {"/apps/../etc"};
  // "/appsX" begins with the letters of /apps without lying in it, so the comparison must end at a
  // slash. The path of 28 bytes has a NUL after "..", and is refused whole. The row that uses
  // substr cuts off the header and its line end, which leaves an item as the first line.
  struct row {
    std::string text, says;
  } rows[] = {
      {text_of({item("/etc/passwd")}), "line 2 it names /etc/passwd, which lies outside the run's folders"},
      {text_of({item("/apps/../etc/x.lproj")}), "which is not a plain absolute path"},
      {text_of({item("/appsX/x.lproj")}), "lies outside the run's folders"},
      {text_of({item(std::string("/apps/A.app/..\0x/../../etc/x", 28))}), "not a plain absolute path"},
      {text_of({nul_in_trash}), "which is not in the trash of"},
      {text_of({planned_outside}), "line 2 it names /etc/x, which lies outside the run's folders"},
      {text_of({end_status_too_big}), "line 2 is not a well-formed end line"},
      {text_of({item("/extra/cache/../../etc", "deleted")}), "not a plain absolute path"},
      {text_of({elsewhere}), "line 2 it names /tmp/x.lproj, which is not in the trash of /apps/A.app/x.lproj"},
      {text_of({into_subfolder}), "which is not in the trash of"},
      {text_of({dotdot}), "which is not in the trash of"},
      {text_of({negative}), "line 2 is not a well-formed item line"},
      {text_of({unknown_action}), "line 2 is not a well-formed item line"},
      {text_of({stray_restore}), "line 2 puts back an item the run did not move to the trash"},
      {text_of({second_run}), "line 2 begins another run"},
      {text_of({item("/apps/A.app/x.lproj")}).substr(header.dump().size() + 1), "does not begin with its run's line"},
      {text_of({}) + "not json\n", "line 2 is not one of a journal's lines"},
      {text_of({}) + "[1,2]\n", "line 2 is not one of a journal's lines"},
      {bad_root.dump() + "\n", "line 1 is not a well-formed run line"},
      {"", "it is empty"},
  };
  for (const row& r : rows) {
    // Without this a row that gives no reason could pass on the message of the row before.
    reason.clear();
    EXPECT_FALSE(parse_journal(r.text, &run, &reason)) << r.text;
    EXPECT_NE(reason.find(r.says), std::string::npos) << reason << "\n  for: " << r.text;
  }
}

// The runs folder and its journals in a temporary folder standing for the user's state folder.
class journal_files : public testing::Test {
 protected:
  // The folder does not exist at first; `true` allows the base itself to be created along with
  // what goes below it.
  journal_location where() const { return {tmp / "state", true}; }
  temp_dir tmp;
  std::string reason;
};

// Opening without leave to create must fail and say through `missing` that there is simply nothing
// there, which differs from a folder that is refused.
TEST_F(journal_files, are_made_private_and_found_again) {
  journal_folder folder;
  bool missing = false;
  EXPECT_FALSE(folder.open(where(), false, &reason, &missing));
  EXPECT_TRUE(missing);
  ASSERT_TRUE(folder.open(where(), true, &reason)) << reason;
  EXPECT_EQ(folder.path(), tmp / "state/pare/runs");
  // Each of the three levels is made private, not only the last, since whoever may write to an
  // upper folder can swap the one below it.
  for (const char* made : {"state", "state/pare", "state/pare/runs"}) EXPECT_EQ(mode_of(tmp / made), 0700u) << made;

  journal_file first, second;
  // Both journals start at second 1000. The name must be free when the file is made, so the second
  // gets the suffix -2.
  ASSERT_TRUE(first.create(folder, 1000, &reason)) << reason;
  ASSERT_TRUE(second.create(folder, 1000, &reason)) << reason;  // the same second: the next free name
  EXPECT_EQ(second.id(), first.id() + "-2");
  EXPECT_EQ(mode_of(folder.path() + "/" + first.id() + ".jsonl"), 0600u);
  ASSERT_TRUE(first.append({{"type", "run"}}));
  ASSERT_TRUE(first.sync());
  // The first two names lack the form of an id plus ".jsonl" and must be left out of the list. The
  // last two test the order: by number 9 comes before 10, while by text it would come after.
  make_tree(folder.path(),
            {"notes.txt", "20261231-211923.json", "99999999-999999-10.jsonl", "99999999-999999-9.jsonl"});
  EXPECT_EQ(folder.run_ids(),
            (std::vector<std::string>{first.id(), second.id(), "99999999-999999-9", "99999999-999999-10"}));

  // A run still writing its journal holds it: a restore of it waits its turn.
  journal_file reading, updating;
  std::string text;
  // Opening to read is allowed while `first` still has the journal open; asking to update it, the
  // `true` below, is not.
  ASSERT_TRUE(reading.open_existing(folder, first.id(), false, &text, &reason)) << reason;
  EXPECT_EQ(text, "{\"type\":\"run\"}\n");
  EXPECT_FALSE(updating.open_existing(folder, first.id(), true, &text, &reason));
  EXPECT_NE(reason.find("is in use by another parectl"), std::string::npos) << reason;
  // The id is copied because the next line replaces the object it comes from. Replacing it lets go
  // of the journal, and then the update succeeds.
  const std::string id = first.id();
  first = journal_file{};
  EXPECT_TRUE(updating.open_existing(folder, id, true, &text, &reason)) << reason;
}

TEST_F(journal_files, another_users_or_open_to_others_are_refused) {
  journal_folder folder;
  ASSERT_TRUE(folder.open(where(), true, &reason)) << reason;
  const std::string runs = folder.path();
  const std::string id = "20261231-211923";
  write_file(runs + "/" + id + ".jsonl", "{}\n", 0600);
  journal_file file;
  std::string text;

  // Each change comes with its undo, and folder_refused says which step must refuse: opening the
  // folder, or opening the journal in it. For the pipe the open must also return at once, as an
  // ordinary open for reading would wait for a writer.
  struct row {
    std::string what;
    std::function<void()> change, undo;
    bool folder_refused;
    std::string says;
  } rows[] = {
      {"runs folder writable by its group", [&] { ::chmod(runs.c_str(), 0770); }, [&] { ::chmod(runs.c_str(), 0700); },
       true, runs + " is writable by others"},
      {"pare folder writable by all", [&] { ::chmod((tmp / "state/pare").c_str(), 0777); },
       [&] { ::chmod((tmp / "state/pare").c_str(), 0700); }, true, tmp / "state/pare is writable by others"},
      {"journal writable by all", [&] { ::chmod((runs + "/" + id + ".jsonl").c_str(), 0666); },
       [&] { ::chmod((runs + "/" + id + ".jsonl").c_str(), 0600); }, false, "is writable by others"},
      {"journal a link",
       [&] {
         ::rename((runs + "/" + id + ".jsonl").c_str(), (runs + "/real").c_str());
         ::symlink("real", (runs + "/" + id + ".jsonl").c_str());
       },
       [&] {
         ::unlink((runs + "/" + id + ".jsonl").c_str());
         ::rename((runs + "/real").c_str(), (runs + "/" + id + ".jsonl").c_str());
       },
       false, "is a symbolic link"},
      {"journal a pipe",
       [&] {
         ::rename((runs + "/" + id + ".jsonl").c_str(), (runs + "/real").c_str());
         ::mkfifo((runs + "/" + id + ".jsonl").c_str(), 0600);
       },
       [&] {
         ::unlink((runs + "/" + id + ".jsonl").c_str());
         ::rename((runs + "/real").c_str(), (runs + "/" + id + ".jsonl").c_str());
       },
       false, "is not a file"},
      {"runs folder a link",
       [&] {
         ::rename(runs.c_str(), (tmp / "state/pare/elsewhere").c_str());
         ::symlink("elsewhere", runs.c_str());
       },
       [&] {
         ::unlink(runs.c_str());
         ::rename((tmp / "state/pare/elsewhere").c_str(), runs.c_str());
       },
       true, "a symbolic link or not a folder"},
  };
  for (const row& r : rows) {
    r.change();
    // A fresh folder object is opened after the change, since the one above was checked while all
    // was well.
    journal_folder again;
    const bool opened = again.open(where(), false, &reason);
    EXPECT_EQ(opened, !r.folder_refused) << r.what;
    // If the folder is accepted the refusal has to come from the journal, and `reason` then holds
    // that message; otherwise it holds the folder's.
    if (opened) {
      EXPECT_FALSE(file.open_existing(again, id, false, &text, &reason)) << r.what;
    }
    EXPECT_NE(reason.find(r.says), std::string::npos) << r.what << ": " << reason;
    // After the undo both must open again. This shows that the change alone caused the refusal and
    // gives the next row a good start.
    r.undo();
    ASSERT_TRUE(again.open(where(), false, &reason)) << r.what << ": " << reason;
    ASSERT_TRUE(file.open_existing(again, id, false, &text, &reason)) << r.what << ": " << reason;
  }

  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  // The journal is given away first and the folder second, each handed back before the next pass,
  // so that both checks of the owner are seen on their own. 65534 is just an id other than root's.
  for (const std::string& path : {runs + "/" + id + ".jsonl", runs}) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    journal_folder again;
    const bool opened = again.open(where(), false, &reason);
    if (opened) {
      EXPECT_FALSE(file.open_existing(again, id, false, &text, &reason)) << path;
    }
    EXPECT_NE(reason.find("belongs to another user"), std::string::npos) << path << ": " << reason;
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  }
}

// The replaced lookup is a plain function and can't carry the test's folder with it, so the folder
// is passed through this variable.
std::string fake_home;
// It answers for any user id with the same home; returning 0 reports success.
int home_lookup(uid_t, std::string* home) {
  *home = fake_home;
  return 0;
}

// Items moved to the trash of a home folder of its own, and put back.
class putting_back : public testing::Test {
 protected:
  // The trash is found through the home folder, so the lookup is replaced before an item is moved.
  // Otherwise the tests would use the real trash of whoever runs them.
  void SetUp() override {
    fake_home = tmp / "home";
    make_tree(tmp.path(), {"home/"});
    pare::ctl::os.home_directory = home_lookup;
  }
  // Makes `relative` (a folder holding a file) and moves it to the trash, as a run would.
  journal_item trashed(const std::string& relative) {
    // The file inside holds the item's own relative path, so a later read shows which item came
    // back and not merely that one did.
    make_tree(tmp.path(), {relative + "/strings=" + relative});
    journal_item item;
    item.kind = "languages";
    item.action = "trashed";
    item.path = tmp / relative;
    struct stat st;
    // The device and inode are taken before the move, while the item is at its place. put_back
    // compares them with what it finds in the trash. EXPECT is used because ASSERT can't leave a
    // function that returns a value.
    EXPECT_EQ(::lstat(item.path.c_str(), &st), 0);
    item.dev = static_cast<uint64_t>(st.st_dev);
    item.ino = st.st_ino;
    const std::string trash = trash_folder_for(program_context(), item.path);
    // The trash chooses the name and may change it when it is taken, so the new entry is found by
    // comparing the names before and after the move.
    std::vector<std::string> before = names_in(trash);
    trash_item(program_context(), item.path.c_str(), false);
    for (const std::string& name : names_in(trash))
      if (std::find(before.begin(), before.end(), name) == before.end()) item.trash_path = trash + "/" + name;
    EXPECT_FALSE(item.trash_path.empty()) << relative;
    return item;
  }
  // A folder that can't be opened gives an empty list, which is right for a trash that does not
  // exist before the first item arrives.
  static std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d))
        if (!is_dot_entry(e->d_name)) names.push_back(e->d_name);
      ::closedir(d);
    }
    return names;
  }
  temp_dir tmp;
  captured_run run;
  std::string reason;
  std::vector<std::string> made;
};

// The two options are, in order, a dry run and making missing folders. The dry run must answer as
// the real one would and leave the item in the trash. A second real attempt finds it gone from
// there.
TEST_F(putting_back, moves_the_item_home_and_nothing_else) {
  journal_item item = trashed("apps/A.app/de.lproj");
  ASSERT_FALSE(exists(item.path));
  EXPECT_TRUE(put_back(item, {true, false}, &reason, &made)) << reason;  // dry run: looks only
  EXPECT_FALSE(exists(item.path));
  ASSERT_TRUE(put_back(item, {}, &reason, &made)) << reason;
  EXPECT_EQ(read_file(item.path + "/strings"), "apps/A.app/de.lproj");
  EXPECT_FALSE(exists(item.trash_path));
  EXPECT_FALSE(put_back(item, {}, &reason, &made));
  EXPECT_EQ(reason, "it is no longer in the trash");
}

// Each row spoils either the item's place or what the trash holds under its name. A refusal must
// leave both as they were: no replacing, no following of links.
TEST_F(putting_back, leaves_in_the_trash_what_it_cannot_put_back_as_it_was) {
  struct row {
    std::string what;
    std::function<void(const journal_item&)> change;
    std::string says;
  } rows[] = {
      {"something at its place", [&](const journal_item& i) { make_tree(i.path, {"new"}); },
       "something else now stands at its place; it stays in the trash"},
      {"a dangling link at its place", [&](const journal_item& i) { ::symlink("/nowhere", i.path.c_str()); },
       "something else now stands at its place; it stays in the trash"},
      {"another folder in the trash under its name",
       [&](const journal_item& i) {
         ::rename(i.trash_path.c_str(), (tmp / "aside1").c_str());
         // The new folder has the right path but another inode, so the name alone must not be
         // taken as proof.
         make_tree(i.trash_path, {"theirs"});
       },
       "no longer the item that was moved there"},
      {"a link in the trash under its name",
       [&](const journal_item& i) {
         ::rename(i.trash_path.c_str(), (tmp / "aside2").c_str());
         ::symlink((tmp / "aside2").c_str(), i.trash_path.c_str());
       },
       "no longer the item that was moved there"},
      {"its folder gone",
       [&](const journal_item& i) { ::rename(i.path.substr(0, i.path.rfind('/')).c_str(), (tmp / "gone").c_str()); },
       "is gone (--parents makes it again)"},
      {"its folder now a link",
       [&](const journal_item& i) {
         // The folder that held the item is moved away and a link to it put at its place, so the
         // path still leads to a folder, only not directly.
         const std::string holder = i.path.substr(0, i.path.rfind('/'));
         ::rename(holder.c_str(), (tmp / "real").c_str());
         ::symlink((tmp / "real").c_str(), holder.c_str());
       },
       "its folder can't be reached"},
  };
  int n = 0;
  for (const row& r : rows) {
    // A folder of its own for each row keeps the damage of one from reaching the next. The items
    // share the name de.lproj, so later ones may have another name in the trash.
    journal_item item = trashed("case" + std::to_string(n++) + "/A.app/de.lproj");
    r.change(item);
    struct stat before;
    const bool had = ::lstat(item.trash_path.c_str(), &before) == 0;
    EXPECT_FALSE(put_back(item, {}, &reason, &made)) << r.what;
    EXPECT_NE(reason.find(r.says), std::string::npos) << r.what << ": " << reason;
    struct stat after;
    // What stood under the trash name before the attempt must stand there after it, with the same
    // inode, even where it is the stranger's folder or link that the row put there.
    ASSERT_EQ(::lstat(item.trash_path.c_str(), &after) == 0, had) << r.what;
    if (had) {
      EXPECT_EQ(after.st_ino, before.st_ino) << r.what << ": what the trash holds stays there";
    }
    // Only the last row makes "real". Had the link been followed, the item would have ended up
    // there.
    EXPECT_FALSE(exists(tmp / "real/de.lproj")) << r.what << ": nothing was put through a link";
  }
}

TEST_F(putting_back, makes_missing_folders_only_when_asked) {
  journal_item item = trashed("apps/B.app/Contents/Resources/fr.lproj");
  ASSERT_EQ(::rename((tmp / "apps/B.app").c_str(), (tmp / "B.app aside").c_str()), 0);
  EXPECT_FALSE(put_back(item, {}, &reason, &made));
  // The message names the highest folder that is missing, B.app, and not Resources, the one the
  // item lies in directly.
  EXPECT_EQ(reason, "its folder " + tmp / "apps/B.app" + " is gone (--parents makes it again)");
  // A dry run with leave to make folders lists those it would make, from the outermost inwards,
  // and makes none of them.
  EXPECT_TRUE(put_back(item, {true, true}, &reason, &made)) << reason;
  EXPECT_EQ(made, (std::vector<std::string>{tmp / "apps/B.app", tmp / "apps/B.app/Contents",
                                            tmp / "apps/B.app/Contents/Resources"}));
  EXPECT_FALSE(exists(tmp / "apps/B.app"));
  // Emptied so that the count of three below comes from the real run alone.
  made.clear();
  ASSERT_TRUE(put_back(item, {false, true}, &reason, &made)) << reason;
  EXPECT_EQ(made.size(), 3u);
  EXPECT_EQ(read_file(item.path + "/strings"), "apps/B.app/Contents/Resources/fr.lproj");
}

TEST_F(putting_back, finds_what_a_killed_run_moved_and_did_not_record) {
  journal_item recorded = trashed("apps/A.app/de.lproj");
  journal_item unrecorded = trashed("apps/B.app/de.lproj");  // the same name: the trash gave it another
  // This one was planned but the run was killed before moving it, so it is still at its place and
  // must not be reported.
  journal_item not_moved;
  not_moved.kind = "languages";
  not_moved.action = "trashed";
  not_moved.path = tmp / "apps/C.app/de.lproj";
  make_tree(not_moved.path, {"strings"});
  struct stat st;
  ASSERT_EQ(::lstat(not_moved.path.c_str(), &st), 0);
  not_moved.dev = static_cast<uint64_t>(st.st_dev);
  not_moved.ino = st.st_ino;

  // The journal as a kill leaves it: three items planned, one recorded as moved, and no end time.
  journal_run killed;
  killed.items = {recorded};
  for (journal_item planned : {recorded, unrecorded, not_moved}) {
    // A plan is written before the move, when the name in the trash is not yet known, so the
    // search has to manage without it.
    planned.trash_path.clear();
    killed.planned.push_back(planned);
  }
  // Of the three planned, the first is recorded already and the third never left its place, so
  // only the second is found.
  std::vector<journal_item> found = found_in_trash(killed);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, unrecorded.path);
  EXPECT_EQ(found[0].trash_path, unrecorded.trash_path);
  // The trash gave it a name other than de.lproj, so it can't have been found by its name; its
  // device and inode identify it.
  EXPECT_NE(found[0].trash_path.substr(found[0].trash_path.rfind('/') + 1), "de.lproj");
  EXPECT_TRUE(found[0].found);
  ASSERT_TRUE(put_back(found[0], {}, &reason, &made)) << reason;
  EXPECT_EQ(read_file(unrecorded.path + "/strings"), "apps/B.app/de.lproj");

  killed.ended = "2026-12-31T21:19:30Z";  // a run that ended recorded all it did
  EXPECT_TRUE(found_in_trash(killed).empty());
}

// The folder is judged as it is now, not as it was when the item left it. Refusing keeps the item
// in the trash, so the same item can be tried again once the folder's mode has changed.
TEST_F(putting_back, never_into_a_folder_others_could_take_it_from) {
  journal_item open_to_all = trashed("shared/open/de.lproj");
  ASSERT_EQ(::chmod((tmp / "shared/open").c_str(), 0777), 0);
  EXPECT_FALSE(put_back(open_to_all, {}, &reason, &made));
  EXPECT_EQ(reason, "its folder " + tmp / "shared/open" + " is now writable by everyone; it stays in the trash");
  ASSERT_EQ(::chmod((tmp / "shared/open").c_str(), 01777), 0);  // sticky: only we may move what is ours
  EXPECT_TRUE(put_back(open_to_all, {}, &reason, &made)) << reason;

  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  journal_item theirs = trashed("shared/theirs/de.lproj");
  ASSERT_EQ(::chown((tmp / "shared/theirs").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(put_back(theirs, {}, &reason, &made));
  EXPECT_EQ(reason, "its folder " + tmp / "shared/theirs" + " now belongs to another user; it stays in the trash");
  // The item is given to the owner of the folder while it lies in the trash. With both belonging
  // to the same user, the attempt refused above is accepted.
  ASSERT_EQ(::chown(theirs.trash_path.c_str(), 65534, 65534), 0);  // their own item goes back to their folder
  EXPECT_TRUE(put_back(theirs, {}, &reason, &made)) << reason;
}

TEST(restorable, only_what_went_to_the_trash) {
  // These actions leave nothing in the trash, so there must be a reason, whatever its words. An
  // empty reason means the item can be put back.
  for (const char* action : {"deleted", "thinned", "stripped"}) {
    journal_item item;
    item.action = action;
    EXPECT_FALSE(why_not_restorable(item).empty()) << action;
  }
  journal_item trashed;
  trashed.action = "trashed";
  EXPECT_EQ(why_not_restorable(trashed), "");
  // An item that was trashed and already restored gets a reason of its own, which keeps a second
  // restore from looking for it again.
  trashed.restored = true;
  EXPECT_EQ(why_not_restorable(trashed), "already put back");
}

}  // namespace
