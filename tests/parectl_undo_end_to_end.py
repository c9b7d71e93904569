#!/usr/bin/env python3
"""End-to-end tests of what parectl records and puts back: the journal every run leaves, `parectl
history` and `parectl restore`, with the real binaries over generated bundles.

As root they need the private overlays of the test wrapper (root's home folder, where root's trash
is, and /var/lib, where root's journals are): PARE_TEST_PRIVATE_HOME and PARE_TEST_PRIVATE_STATE say
they are there, and the tests skip themselves otherwise. Another user is played by `nobody`, whose
home folder a mount namespace of the command's own moves into a test folder: the trash is found
through the account, never through $HOME.

Paths come from the environment: PARECTL, PARE."""

import hashlib
import json
import os
import plistlib
import random
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from parectl_end_to_end import STAND_IN_ARGUMENTS, read_bytes, schema_validator, write
from sharding import load_tests  # noqa: F401  (unittest asks the module for it)

PARECTL = os.environ["PARECTL"]
PARE = os.environ["PARE"]

# A guard against a hung child, never a measure of speed.
PATIENCE = 60
ROOT_RUNS = "/var/lib/pare/runs"
HISTORY = schema_validator("parectl-history.schema.json")
NOBODY = 65534

private_as_root = unittest.skipUnless(
    os.geteuid() == 0 and os.environ.get("PARE_TEST_PRIVATE_HOME") and os.environ.get("PARE_TEST_PRIVATE_STATE"),
    "needs root with a private home folder and /var/lib (the test wrapper gives them)")


# ---- forests ------------------------------------------------------------------------------------

LANGUAGES = ["en", "de", "fr", "ja", "Base", "zh_CN"]
FILE_MODES = [0o644, 0o600, 0o444, 0o755, 0o640, 0o000, 0o4755, 0o2711, 0o1604]
FOLDER_MODES = [0o755, 0o700, 0o2755, 0o3750, 0o1777, 0o2700]
OWNERS = [(0, 0), (1234, 5678), (NOBODY, NOBODY), (4242, 0), (0, 4242)]


def set_owner_and_mode(rng, path, modes, owners):
    if owners:
        os.chown(path, *rng.choice(owners))
    # After the owner: a change of owner clears the set-id bits.
    os.chmod(path, rng.choice(modes))


def fill_folder(rng, folder, owners, odd=True):
    """Files of random contents and modes, extended attributes, a hard link, links, a setgid folder."""
    os.mkdir(folder)
    file_modes = FILE_MODES if odd else [0o644, 0o600, 0o000, 0o755]
    for i in range(rng.randrange(1, 5)):
        path = os.path.join(folder, "f%d.strings" % i)
        write(path, rng.randbytes(rng.randrange(0, 9000)))
        if rng.random() < 0.6:
            os.setxattr(path, "user.pare.test", rng.randbytes(rng.randrange(1, 200)))
        set_owner_and_mode(rng, path, file_modes, owners)
    if rng.random() < 0.5:
        os.link(os.path.join(folder, "f0.strings"), os.path.join(folder, "f0-link.strings"))
    os.symlink("f0.strings", os.path.join(folder, "link.strings"))
    if rng.random() < 0.5:
        os.symlink("../../nowhere", os.path.join(folder, "dangling"))
    sub = os.path.join(folder, "sub")
    os.mkdir(sub)
    write(os.path.join(sub, "deep.nib"), rng.randbytes(rng.randrange(1, 3000)), 0o640)
    os.setxattr(sub, "user.pare.folder", b"sub")
    set_owner_and_mode(rng, sub, [0o2755, 0o3770] if odd else [0o2755], owners)
    os.setxattr(folder, "user.pare.folder", rng.randbytes(16))
    set_owner_and_mode(rng, folder, FOLDER_MODES if odd else [0o755, 0o2755, 0o700], owners)


def set_times(rng, root):
    """Random times with nanoseconds on everything below root, links too: set last, since making
    an entry changes its folder's."""
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            t = rng.randrange(10**9, 2 * 10**9) * 10**9 + rng.randrange(1, 10**9)
            os.utime(os.path.join(folder, name), ns=(t, t), follow_symlinks=False)


def make_forest(base, seed, apps=5, owners=OWNERS, odd=True, languages=LANGUAGES):
    """Bundles under base/Applications, each with a folder per language, and base/Loose with a
    folder and a file to be listed with -f. Returns the Applications folder."""
    rng = random.Random(seed)
    root = os.path.join(base, "Applications")
    for i in range(apps):
        contents = os.path.join(root, "App%d.app" % i, "Contents")
        os.makedirs(os.path.join(contents, "Resources"))
        with open(os.path.join(contents, "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.example.app%d" % i, "CFBundleDevelopmentRegion": "en"}, f)
        for language in languages:
            fill_folder(rng, os.path.join(contents, "Resources", language + ".lproj"), owners, odd)
    loose = os.path.join(base, "Loose")
    os.makedirs(loose)
    fill_folder(rng, os.path.join(loose, "payload"), owners, odd)
    write(os.path.join(loose, "single.bin"), rng.randbytes(5000), 0o640)
    os.setxattr(os.path.join(loose, "single.bin"), "user.pare.file", b"single")
    set_times(rng, base)
    return root


def snapshot(root, moving_folders=()):
    """Everything below root as it can be compared: type, mode, owner, size, times to the
    nanosecond, identity, contents, extended attributes, link targets and which names share an
    inode. The folders in `moving_folders` had entries taken and put back, which no move can leave
    their modification time untouched by: theirs is left out."""
    entries, inodes = {}, {}
    for folder, dirs, files in os.walk(root):
        for name in ["."] + dirs + files:
            path = os.path.normpath(os.path.join(folder, name))
            st = os.lstat(path)
            e = {"type": stat.S_IFMT(st.st_mode), "mode": stat.S_IMODE(st.st_mode), "uid": st.st_uid,
                 "gid": st.st_gid, "size": st.st_size, "mtime_ns": st.st_mtime_ns, "ino": st.st_ino,
                 "xattrs": {k: os.getxattr(path, k, follow_symlinks=False)
                            for k in sorted(os.listxattr(path, follow_symlinks=False))}}
            if os.path.relpath(path, root) in moving_folders:
                del e["mtime_ns"]
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    e["sha256"] = hashlib.sha256(f.read()).hexdigest()
            if stat.S_ISLNK(st.st_mode):
                e["target"] = os.readlink(path)
            if not stat.S_ISDIR(st.st_mode):
                inodes.setdefault((st.st_dev, st.st_ino), []).append(os.path.relpath(path, root))
            entries[os.path.relpath(path, root)] = e
    for names in inodes.values():
        for name in names:
            entries[name]["links"] = sorted(names)
    return entries


def du(paths, apparent=False):
    """What du says the paths take together, each inode once: bytes on disk, or apparent bytes."""
    os.sync()  # blocks still being allocated would count differently
    out = subprocess.run(["du", "-s", "-c"] + (["-b"] if apparent else ["-B1"]) + list(paths), check=True,
                         capture_output=True, text=True).stdout
    return int(out.splitlines()[-1].split()[0])


# ---- running parectl ----------------------------------------------------------------------------

class nobody:
    """Commands run as `nobody`, whose home folder is `home` for them alone: a mount namespace of
    the command's own puts a copy of the account database over /etc/passwd."""

    def __init__(self, base):
        self.home = os.path.join(base, "home")
        self.passwd = os.path.join(base, "passwd")
        os.makedirs(self.home)
        os.chown(self.home, NOBODY, NOBODY)
        lines, self.found = [], False
        with open("/etc/passwd") as f:
            for line in f:
                fields = line.rstrip("\n").split(":")
                if len(fields) == 7 and fields[2] == str(NOBODY):
                    fields[5] = self.home
                    self.found = True
                lines.append(":".join(fields) + "\n")
        with open(self.passwd, "w") as f:
            f.writelines(lines)

    def wrap(self, command):
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/passwd && exec setpriv --reuid=%d --regid=%d --clear-groups "$@"'
                % (NOBODY, NOBODY), self.passwd] + command


def run(args, env=None, user=None, pare=PARE):
    """parectl without a terminal, standard input a pipe that stays open. `pare`: for a run (not
    history nor restore), the helper it is given."""
    command = [PARECTL] + (["--pare", pare] if args[0] not in ("history", "restore") else []) + args
    if user is not None:
        command = user.wrap(command)
    p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=dict(os.environ, **(env or {})))
    out, err = p.communicate(timeout=PATIENCE * 5)
    return p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def group_alive(group):
    """Whether a process of the group still runs (a zombie has done all it will do)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            return True
    return False


def read_journal(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def history_rows(text):
    """The runs of `parectl history`: id → its columns."""
    lines = text.splitlines()
    assert lines and lines[0].startswith("RUN "), text
    return {row[0]: row for row in (re.split(r"\s{2,}", line.strip()) for line in lines[1:])}


# A stand-in helper that is slow where the real one is quick: it hands the items to the real helper
# one at a time, as they were given to it, and after STAND_IN_ITEMS of them it waits to be killed
# (or, with STAND_IN_GO, to be told to do one more).
STAND_IN = r'''#!/usr/bin/env python3
import os, subprocess, sys, time
''' + STAND_IN_ARGUMENTS + r'''log_fd = args[args.index("--log-fd") + 1]
fixed = [a for a in ("--strict-paths", "--whole-items", "--one-volume", "-t") if a in args]
items = [(args[i + 1], args[i + 3]) for i in range(len(args) - 3) if args[i] == "-f" and args[i + 2] == "--item-id"]
def hand_over(path, identity):
    stdin, keep = os.pipe()
    subprocess.run([os.environ["REAL_PARE"], "--log-fd", log_fd] + fixed + ["-f", path, "--item-id", identity],
                   stdin=stdin, pass_fds=(int(log_fd),))
    os.close(stdin); os.close(keep)
count = int(os.environ["STAND_IN_ITEMS"])
for path, identity in items[:count]:
    hand_over(path, identity)
# With STAND_IN_GO, one more once that file is there, and then STAND_IN_GO.done says it was.
go = os.environ.get("STAND_IN_GO")
while go and not os.path.exists(go): time.sleep(0.01)
if go:
    hand_over(*items[count])
    open(go + ".done", "w").close()
while True: time.sleep(1)
'''


class undo_tests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="parectl-undo-", dir=self.forest_parent())
        self.env = {"XDG_CONFIG_HOME": os.path.join(self.tmp, "config")}

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def forest_parent(self):
        # Root's trash is in root's home folder, and an item goes to the trash only on its volume.
        return os.path.expanduser("~root")

    def new_runs(self):
        """The journals parectl wrote since the test began, newest last."""
        return sorted(set(os.listdir(self.runs)) - self.runs_before) if os.path.isdir(self.runs) else []

    def trash_run(self, args, expect=0, **kw):
        code, out, err = run(["-t", "-y"] + args, env=self.env, **kw)
        self.assertEqual(code, expect, out + err)
        runs = self.new_runs()
        self.assertEqual(len(runs), 1, runs)
        self.runs_before.add(runs[0])
        run_id = runs[0][:-len(".jsonl")]
        self.assertIn("Recorded as run %s: parectl restore %s puts back" % (run_id, run_id), out)
        return run_id, os.path.join(self.runs, runs[0])

    def history(self, user=None, expect=0):
        code, out, err = run(["history", "--json"], env=self.env, user=user)
        # With a journal refused the document says so, and the status does not (see the test of it).
        if expect == 0:
            self.assertEqual(code, expect, err)
        doc = json.loads(out)
        HISTORY.validate(doc)
        code, text, err = run(["history"], env=self.env, user=user)
        self.assertEqual(code, expect, err)
        return {r["id"]: r for r in doc["runs"]}, history_rows(text) if doc["runs"] else {}, doc

    def restore(self, args, expect, user=None):
        code, out, err = run(["restore"] + args, env=self.env, user=user)
        self.assertEqual(code, expect, out + err)
        return out, err

    def trashed_items(self, journal):
        return {line["path"]: line for line in read_journal(journal) if line["type"] == "item"}


@private_as_root
class as_root(undo_tests):
    def setUp(self):
        super().setUp()
        self.runs = ROOT_RUNS
        # Each test begins with no runs recorded: what is there is in the overlay, this test's alone.
        shutil.rmtree(os.path.dirname(ROOT_RUNS), ignore_errors=True)
        self.runs_before = set()

    def forest(self, seed, **kw):
        base = os.path.join(self.tmp, "forest-%d" % seed)
        return base, make_forest(base, seed, **kw)

    def removed_languages(self, root, languages):
        return sorted(os.path.join(root, app, "Contents", "Resources", language + ".lproj")
                      for app in os.listdir(root) for language in languages)

    # -- a round trip ------------------------------------------------------------------------------

    def test_what_went_to_the_trash_comes_back_exactly_as_it_was(self):
        base, root = self.forest(seed=1)
        # A folder: in the overlay a file reports the device of the layer it is on, not the trash's.
        listed = [os.path.join(base, "Loose", "payload")]
        gone = self.removed_languages(root, ["de", "fr", "ja"]) + listed
        parents = {os.path.relpath(os.path.dirname(p), base) for p in gone}
        before = snapshot(base, parents)
        disk, apparent = du(gone), du(gone, apparent=True)
        run_id, journal = self.trash_run(["-l", "de,fr,ja", root, "-f", listed[0]])

        items = self.trashed_items(journal)
        self.assertEqual(sorted(items), sorted(gone))
        for path, item in items.items():
            self.assertFalse(os.path.lexists(path), path)
            self.assertEqual(item["action"], "trashed")
            self.assertEqual(item["kind"], "listed" if path in listed else "languages")
            self.assertEqual(os.lstat(item["trash_path"]).st_ino, before[os.path.relpath(path, base)]["ino"])
            self.assertEqual(os.path.dirname(item["trash_path"]), os.path.expanduser("~root/.Trash"))

        runs, rows, _ = self.history()
        r = runs[run_id]
        self.assertEqual((r["items"], r["trashed"], r["restorable"], r["restored"], r["restores"]),
                         (len(gone), len(gone), len(gone), 0, 0))
        self.assertEqual((r["deleted"], r["freed_bytes"], r["freed_disk_bytes"]), (0, 0, 0))
        self.assertEqual((r["trashed_bytes"], r["trashed_disk_bytes"]), (apparent, disk))
        self.assertEqual((r["ended"] is not None, r["status"], r["interrupted"], r["trash"]), (True, 0, False, True))
        self.assertEqual(r["roots"], [root])
        self.assertEqual(r["files"], listed)
        self.assertRegex(rows[run_id][3], r"^%d items, " % len(gone))
        self.assertEqual(rows[run_id][4], str(len(gone)))

        out, _ = self.restore(["--yes"], 0)
        self.assertIn("Put back %d items." % len(gone), out)
        self.assertEqual(snapshot(base, parents), before)
        runs, rows, _ = self.history()
        self.assertEqual((runs[run_id]["restorable"], runs[run_id]["restored"], runs[run_id]["restores"]),
                         (0, len(gone), 1))
        self.assertEqual(rows[run_id][4], "0")
        # A second restore finds nothing left to do.
        out, _ = self.restore([run_id, "--yes"], 1)
        self.assertIn("already put back", out)
        self.assertIn("Nothing to put back.", out)

    def test_a_dry_run_of_restore_says_what_it_would_do_and_changes_nothing(self):
        base, root = self.forest(seed=2, apps=3)
        run_id, journal = self.trash_run(["-l", "fr,zh_CN", root])
        items = self.trashed_items(journal)
        # One of them cannot go back, and one needs its folder made again.
        blocked, orphan = sorted(items)[0], sorted(items)[-1]
        os.mkdir(blocked)
        shutil.rmtree(os.path.dirname(orphan))
        trash = os.path.expanduser("~root/.Trash")
        state = lambda: (snapshot(base), {p: snapshot(i["trash_path"]) for p, i in items.items()},
                         read_bytes(journal))
        before = state()
        orphans = [p for p in items if os.path.dirname(p) == os.path.dirname(orphan)]
        for parents, would in (([], len(items) - 1 - len(orphans)), (["--parents"], len(items) - 1)):
            out, _ = self.restore([run_id, "--dry-run"] + parents, 3)
            self.assertEqual(state(), before)
            self.assertIn("Dry run: would put back %d items." % would, out)
            self.assertIn("Would put back:\n", out)
            for path, item in items.items():
                if path != blocked and (parents or path not in orphans):
                    self.assertIn("  %s (from %s)" % (path, item["trash_path"]), out)
            self.assertIn("  %s: something else now stands at its place; it stays in the trash" % blocked, out)
            if not parents:
                self.assertIn("  %s: its folder %s is gone (--parents makes it again)"
                              % (orphan, os.path.dirname(orphan)), out)
        for path in orphans:
            self.assertIn("  %s (from %s), making 1 folder" % (path, items[path]["trash_path"]), out)
        self.assertTrue(all(os.path.dirname(i["trash_path"]) == trash for i in items.values()))
        # Off a terminal, without --yes, the real thing is not done either.
        _, err = self.restore([run_id], 1)
        self.assertEqual(err, "parectl restore: nothing was changed; add --yes to proceed\n")
        self.assertEqual(state(), before)

    # -- what restore refuses ----------------------------------------------------------------------

    def test_conflicts_leave_their_item_in_the_trash_and_the_others_come_back(self):
        taken = "something else now stands at its place; it stays in the trash"
        swapped = "what the trash holds under its name is no longer the item that was moved there"
        cases = [
            # name, what is done after the run to the first item (its path, where it went, a free
            # path), the reason it is not put back, --parents, and what is refused: the item ("place"
            # when it can still come back later, "trash" when it cannot), every item of its folder
            # ("folder"), or nothing ("none")
            ("a folder at its place", lambda path, trashed, aside: os.mkdir(path), taken, False, "place"),
            ("a file at its place", lambda path, trashed, aside: write(path, b"new"), taken, False, "place"),
            ("a dangling link at its place", lambda path, trashed, aside: os.symlink("/nowhere", path), taken, False,
             "place"),
            ("another folder in the trash", lambda path, trashed, aside: (os.rename(trashed, aside), os.mkdir(trashed)),
             swapped, False, "trash"),
            ("a link in the trash",
             lambda path, trashed, aside: (os.rename(trashed, aside), os.symlink(aside, trashed)), swapped, False,
             "trash"),
            ("gone from the trash", lambda path, trashed, aside: os.rename(trashed, aside),
             "it is no longer in the trash", False, "trash"),
            ("its folder gone", lambda path, trashed, aside: os.rename(os.path.dirname(path), aside),
             "its folder %(parent)s is gone (--parents makes it again)", False, "folder"),
            ("its folder gone, with --parents", lambda path, trashed, aside: os.rename(os.path.dirname(path), aside),
             None, True, "none"),
            ("its folder a link", lambda path, trashed, aside: (
                os.rename(os.path.dirname(path), aside), os.symlink(aside, os.path.dirname(path))),
             "its folder can't be reached: %(parent)s is a symbolic link", True, "folder"),
        ]
        for n, (name, change, reason, parents, refusal) in enumerate(cases):
            with self.subTest(name):
                base, root = self.forest(seed=10 + n, apps=2, languages=["en", "de", "fr"])
                run_id, journal = self.trash_run(["-l", "de,fr", root])
                items = self.trashed_items(journal)
                first = sorted(items)[0]
                item = items[first]
                aside = os.path.join(self.tmp, "aside-%d" % n)
                inode = os.lstat(item["trash_path"]).st_ino
                change(first, item["trash_path"], aside)
                comes_back = refusal == "none"
                # A change to the folder concerns every item that was in it.
                refused = ([] if comes_back else [first] if refusal != "folder" else
                           [p for p in items if os.path.dirname(p) == os.path.dirname(first)])
                state = lambda: {p: snapshot(p) for p in [first, item["trash_path"], aside] if os.path.lexists(p)}
                before = state()

                out, err = self.restore(["--yes"] + (["--parents"] if parents else []), 0 if comes_back else 3)
                for p in items:
                    if comes_back or p not in refused:
                        self.assertTrue(os.path.isdir(p) and not os.path.islink(p), p)
                        self.assertFalse(os.path.lexists(items[p]["trash_path"]))
                runs, rows, _ = self.history()
                if comes_back:
                    self.assertEqual(os.lstat(first).st_ino, inode)
                    self.assertIn("Put back %d items." % len(items), out)
                    self.assertEqual(runs[run_id]["restorable"], 0)
                    continue
                for p in refused:
                    self.assertIn("  %s: %s" % (p, reason % {"parent": os.path.dirname(first)}), out)
                self.assertIn("Put back %d items." % (len(items) - len(refused)), out)
                # Nothing was followed nor replaced: what stood anywhere still stands as it was.
                self.assertEqual(state(), before)
                left = 0 if refusal == "trash" else len(refused)
                self.assertEqual((runs[run_id]["restorable"], runs[run_id]["restored"]),
                                 (left, len(items) - len(refused)))
                self.assertEqual(rows[run_id][4], str(left))

    def test_a_cleared_conflict_lets_the_item_come_back_later(self):
        base, root = self.forest(seed=3, apps=2, languages=["en", "de", "fr"])
        before = snapshot(base, {os.path.relpath(os.path.dirname(p), base)
                                 for p in self.removed_languages(root, ["de"])})
        run_id, journal = self.trash_run(["-l", "de", root])
        items = self.trashed_items(journal)
        first = sorted(items)[0]
        os.mkdir(first)
        self.restore(["--yes"], 3)
        runs, rows, _ = self.history()
        self.assertEqual((runs[run_id]["restorable"], rows[run_id][4]), (1, "1"))
        os.rmdir(first)
        out, _ = self.restore([run_id, "--yes"], 0)
        self.assertIn("Put back 1 item.", out)
        self.assertIn("already put back", out)
        runs, rows, _ = self.history()
        self.assertEqual((runs[run_id]["restorable"], runs[run_id]["restored"], runs[run_id]["restores"]),
                         (0, len(items), 2))
        self.assertEqual(snapshot(base, {os.path.relpath(os.path.dirname(p), base) for p in items}), before)

    # -- a run that is killed ----------------------------------------------------------------------

    def wait(self, condition, what):
        deadline = time.monotonic() + PATIENCE
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.005)

    def killed_run(self, args, pare, env, wait_for, before_kill=None):
        """Starts a run and SIGKILLs it with its helpers once `wait_for()` says so (and
        `before_kill(pid)` is done). The journal's path."""
        p = subprocess.Popen([PARECTL, "--pare", pare, "-t", "-y"] + args, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, **env),
                             start_new_session=True)
        try:
            self.wait(lambda: wait_for() or p.poll() is not None, "the run did not get far enough")
            if before_kill is not None:
                before_kill(p.pid)
        finally:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            p.stdin.close()
            # The helper is not ours to wait for, and a rename it was making still ends: only once
            # the whole group is gone does the tree stay as it is.
            self.wait(lambda: not group_alive(p.pid), "the helper did not end")
        runs = self.new_runs()
        self.assertEqual(len(runs), 1, runs)
        return os.path.join(self.runs, runs[0])

    def journal_items(self):
        runs = self.new_runs()
        if not runs:
            return 0
        with open(os.path.join(self.runs, runs[0]), "rb") as f:
            return f.read().count(b'"type":"item"')

    def test_a_run_killed_between_items_leaves_a_journal_restore_puts_back(self):
        stand_in = os.path.join(self.tmp, "slow-pare")
        write(stand_in, STAND_IN.encode(), 0o755)
        rng = random.Random()
        for done in sorted(rng.sample(range(1, 12), 2)):
            with self.subTest(done=done):
                base, root = self.forest(seed=20 + done, apps=4, languages=["en", "de", "fr", "ja"])
                planned = self.removed_languages(root, ["de", "fr", "ja"])
                parents = {os.path.relpath(os.path.dirname(p), base) for p in planned}
                before = snapshot(base, parents)
                journal = self.killed_run(["-l", "de,fr,ja", root], stand_in,
                                          dict(self.env, STAND_IN_ITEMS=str(done), REAL_PARE=PARE),
                                          lambda: self.journal_items() >= done)
                self.runs_before.add(os.path.basename(journal))
                lines = read_journal(journal)
                # What it was to move comes first, then what it did.
                self.assertEqual([l["type"] for l in lines], ["run"] + ["planned"] * len(planned) + ["item"] * done)
                gone = [p for p in planned if not os.path.lexists(p)]
                self.assertEqual(sorted(gone), sorted(self.trashed_items(journal)))
                run_id = lines[0]["id"]
                runs, rows, _ = self.history()
                self.assertEqual((runs[run_id]["ended"], runs[run_id]["status"], runs[run_id]["restorable"]),
                                 (None, None, done))
                self.assertIn("(ended before it finished)", rows[run_id][-1])
                out, _ = self.restore(["--yes"], 0)
                self.assertIn("(ended before it finished)", out)
                self.assertEqual(snapshot(base, parents), before)

    def test_a_run_killed_at_a_random_moment_loses_nothing_it_recorded(self):
        rng = random.Random()
        base, root = self.forest(seed=4, apps=150, languages=["en", "de", "fr", "ja"])
        planned = self.removed_languages(root, ["de", "fr", "ja"])
        parents = {os.path.relpath(os.path.dirname(p), base) for p in planned}
        before = snapshot(base, parents)
        when = rng.randrange(1, len(planned))
        journal = self.killed_run(["-l", "de,fr,ja", root], PARE, self.env, lambda: self.journal_items() >= when)
        items = self.trashed_items(journal)
        self.assertGreaterEqual(len(items), when)
        gone = {p for p in planned if not os.path.lexists(p)}
        self.assertLessEqual(set(items), gone)
        # What was moved and not yet recorded when the kill came is found in the trash all the same.
        out, _ = self.restore(["--yes"], 0)
        self.assertIn("Put back %d item" % len(gone), out)
        self.assertEqual(snapshot(base, parents), before)

    def test_a_journal_cut_short_in_a_line_still_serves_after_a_restore(self):
        # The part of a line a killed run left must not join the lines restore appends.
        base, root = self.forest(seed=7, apps=2, languages=["en", "de"])
        run_id, journal = self.trash_run(["-l", "de", root])
        text = read_bytes(journal)
        with open(journal, "wb") as f:
            f.write(text[:text.rindex(b"\n", 0, len(text) - 1) + 12])  # killed while writing its end
        out, _ = self.restore(["--yes"], 0)
        self.assertIn("(ended before it finished)", out)
        self.assertIn("Put back 2 items.", out)
        runs, _, _ = self.history()
        self.assertEqual((runs[run_id]["restored"], runs[run_id]["restorable"]), (2, 0))

    def test_an_item_moved_but_not_yet_recorded_when_the_run_is_killed_is_put_back(self):
        # parectl records a move when it reads the helper's message about it: here it is stopped
        # (SIGSTOP) while the helper moves one more item, then both are killed. The journal's planned
        # items lead restore to it in the trash.
        stand_in = os.path.join(self.tmp, "slow-pare")
        write(stand_in, STAND_IN.encode(), 0o755)
        base, root = self.forest(seed=5, apps=2, languages=["en", "de", "fr"])
        planned = self.removed_languages(root, ["de", "fr"])
        parents = {os.path.relpath(os.path.dirname(p), base) for p in planned}
        before = snapshot(base, parents)
        go = os.path.join(self.tmp, "go")

        def one_more_unread(pid):
            os.kill(pid, signal.SIGSTOP)
            open(go, "w").close()
            self.wait(lambda: os.path.exists(go + ".done"), "the stand-in did not move one more")

        journal = self.killed_run(["-l", "de,fr", root], stand_in,
                                  dict(self.env, STAND_IN_ITEMS="2", STAND_IN_GO=go, REAL_PARE=PARE),
                                  lambda: self.journal_items() >= 2, one_more_unread)
        self.assertEqual(len(self.trashed_items(journal)), 2)
        self.assertEqual(len([p for p in planned if not os.path.lexists(p)]), 3)
        self.restore(["--yes"], 0)
        self.assertEqual(snapshot(base, parents), before)

    # -- journals that are not acted on ------------------------------------------------------------

    def test_a_journal_changed_by_hand_is_refused_whole(self):
        def first(lines, kind):
            return next(i for i, l in enumerate(lines) if l["type"] == kind)

        def replace(field, value, kind="item"):
            def edit(lines):
                lines[first(lines, kind)][field] = value
                return [json.dumps(l) + "\n" for l in lines]
            return edit

        cases = [
            ("a path outside the run's folders", replace("path", "/etc/de.lproj"),
             "line %(item)d it names /etc/de.lproj, which lies outside the run's folders"),
            ("a planned path outside the run's folders", replace("path", "/etc/de.lproj", "planned"),
             "line 2 it names /etc/de.lproj, which lies outside the run's folders"),
            ("a path climbing out", replace("path", "%(root)s/../../etc"),
             "line %(item)d it names %(root)s/../../etc, which is not a plain absolute path"),
            ("a trash path outside the trash", replace("trash_path", "/etc/passwd"),
             "line %(item)d it names /etc/passwd, which is not in the trash of %(path)s"),
            ("a trash path climbing out", replace("trash_path", "%(trash)s/.."),
             "line %(item)d it names %(trash)s/.., which is not in the trash of %(path)s"),
            ("a garbage line", lambda lines: [json.dumps(l) + "\n" for l in lines[:2]] + ["{garbage\n"] +
             [json.dumps(l) + "\n" for l in lines[2:]], "line 3 is not one of a journal's lines"),
            ("a second run's line", lambda lines: [json.dumps(l) + "\n" for l in lines + [lines[0]]],
             "line %(last)d begins another run"),
        ]
        for n, (name, edit, message) in enumerate(cases):
            with self.subTest(name):
                base, root = self.forest(seed=50 + n, apps=2, languages=["en", "de"])
                run_id, journal = self.trash_run(["-l", "de", root])
                lines = read_journal(journal)
                values = {"root": root, "path": lines[first(lines, "item")]["path"],
                          "trash": os.path.expanduser("~root/.Trash"), "last": len(lines) + 1,
                          "item": first(lines, "item") + 1}
                text = "".join(edit(lines)) % values
                with open(journal, "w") as f:
                    f.write(text)
                items = self.trashed_items_from(lines)
                state = (snapshot(base), {p: snapshot(t) for p, t in items.items()})
                out, err = self.restore([run_id, "--yes"], 1)
                self.assertEqual(out, "")
                self.assertEqual(err, "parectl restore: run %s: its journal is not used: %s (it was changed since "
                                 "parectl wrote it); nothing was changed\n" % (run_id, message % values))
                self.assertEqual((snapshot(base), {p: snapshot(t) for p, t in items.items()}), state)
                self.assertEqual(read_bytes(journal), text.encode())
                runs, _, doc = self.history(expect=3)
                self.assertNotIn(run_id, runs)
                self.assertIn({"id": run_id, "reason": "its journal is not used: %s (it was changed since parectl "
                               "wrote it)" % (message % values)}, doc["refused"])
                # The next run may take its name.
                os.unlink(journal)
                self.runs_before.discard(os.path.basename(journal))

    def trashed_items_from(self, lines):
        return {l["path"]: l["trash_path"] for l in lines if l["type"] == "item"}

    def test_history_as_json_exits_with_3_when_a_journal_is_refused(self):
        base, root = self.forest(seed=6, apps=1, languages=["en", "de"])
        _, journal = self.trash_run(["-l", "de", root])
        os.chmod(journal, 0o620)
        self.assertEqual(run(["history"], env=self.env)[0], 3)
        code, out, _ = run(["history", "--json"], env=self.env)
        self.assertEqual(len(json.loads(out)["refused"]), 1)
        self.assertEqual(code, 3)

    def test_a_journal_or_its_folders_that_others_could_change_are_not_used(self):
        cases = [
            # what is changed, how, the message, whether history can read the folder at all
            ("file", lambda p: os.chown(p, NOBODY, NOBODY), "%(file)s belongs to another user", True),
            ("file", lambda p: os.chmod(p, 0o620), "%(file)s is writable by others", True),
            ("file", lambda p: os.chmod(p, 0o602), "%(file)s is writable by others", True),
            ("runs", lambda p: os.chown(p, NOBODY, NOBODY), "the journal can't be read: %(runs)s belongs to "
             "another user", False),
            ("runs", lambda p: os.chmod(p, 0o770), "the journal can't be read: %(runs)s is writable by others", False),
            ("pare", lambda p: os.chmod(p, 0o707), "the journal can't be read: %(pare)s is writable by others", False),
        ]
        base, root = self.forest(seed=29, apps=2, languages=["en", "de"])
        run_id, journal = self.trash_run(["-l", "de", root])
        items = self.trashed_items(journal)
        paths = {"file": journal, "runs": ROOT_RUNS, "pare": os.path.dirname(ROOT_RUNS)}
        state = (snapshot(base), {p: snapshot(i["trash_path"]) for p, i in items.items()})
        for what, change, message, readable in cases:
            with self.subTest(what=what, message=message):
                st = os.stat(paths[what])
                change(paths[what])
                try:
                    out, err = self.restore([run_id, "--yes"], 1)
                    message = message % paths
                    if readable:
                        self.assertEqual(err, "parectl restore: run %s: %s; nothing was changed\n" % (run_id, message))
                        runs, _, doc = self.history(expect=3)
                        self.assertIn({"id": run_id, "reason": message}, doc["refused"])
                    else:
                        self.assertEqual(err, "parectl restore: %s\n" % message)
                        code, _, err = run(["history"], env=self.env)
                        self.assertEqual((code, err), (1, "parectl history: %s\n" % message))
                    self.assertEqual((snapshot(base), {p: snapshot(i["trash_path"]) for p, i in items.items()}), state)
                finally:
                    os.chown(paths[what], st.st_uid, st.st_gid)
                    os.chmod(paths[what], stat.S_IMODE(st.st_mode))
        self.restore([run_id, "--yes"], 0)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("setpriv"),
                     "needs root to play another user")
class as_another_user(undo_tests):
    def forest_parent(self):
        return None  # the temporary folder: nobody can't reach into root's home folder

    def setUp(self):
        super().setUp()
        os.chmod(self.tmp, 0o755)
        self.user = nobody(self.tmp)
        if not self.user.found:
            self.skipTest("no account for uid %d" % NOBODY)
        os.mkdir(os.path.join(self.tmp, "state"))
        os.chown(os.path.join(self.tmp, "state"), NOBODY, NOBODY)
        self.state = os.path.join(self.tmp, "state", "deeper")
        self.env.update(HOME=self.user.home, XDG_STATE_HOME=self.state)
        self.runs = os.path.join(self.state, "pare", "runs")
        self.runs_before = set()
        self.base = os.path.join(self.tmp, "forest")
        os.mkdir(self.base)
        os.chown(self.base, NOBODY, NOBODY)
        self.root = make_forest(self.base, 40, apps=3, owners=[(NOBODY, NOBODY)], odd=False,
                                languages=["en", "de", "fr"])
        for folder, dirs, files in os.walk(self.base):
            for name in dirs + files:
                os.chown(os.path.join(folder, name), NOBODY, NOBODY, follow_symlinks=False)

    def test_the_journal_is_the_users_own_and_restore_puts_back_as_that_user(self):
        root_runs = sorted(os.listdir(ROOT_RUNS)) if os.path.isdir(ROOT_RUNS) else []
        listed = os.path.join(self.base, "Loose", "single.bin")
        gone = [os.path.join(self.root, a, "Contents", "Resources", "fr.lproj") for a in os.listdir(self.root)]
        gone.append(listed)
        parents = {os.path.relpath(os.path.dirname(p), self.base) for p in gone}
        before = snapshot(self.base, parents)
        run_id, journal = self.trash_run(["-l", "fr", self.root, "-f", listed], user=self.user)
        for path, mode in ((self.state, 0o700), (os.path.dirname(self.runs), 0o700), (self.runs, 0o700),
                           (journal, 0o600)):
            st = os.stat(path)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (NOBODY, mode), path)
        self.assertEqual(sorted(os.listdir(ROOT_RUNS)) if os.path.isdir(ROOT_RUNS) else [], root_runs)
        items = self.trashed_items(journal)
        self.assertEqual(sorted(items), sorted(gone))
        for item in items.values():
            self.assertEqual(os.path.dirname(item["trash_path"]), os.path.join(self.user.home, ".Trash"))

        runs, rows, doc = self.history(user=self.user)
        self.assertEqual(doc["folder"], self.runs)
        self.assertEqual((runs[run_id]["restorable"], rows[run_id][4]), (len(gone), str(len(gone))))
        out, _ = self.restore(["--yes"], 0, user=self.user)
        self.assertIn("Put back %d items." % len(gone), out)
        self.assertEqual(snapshot(self.base, parents), before)
        runs, rows, _ = self.history(user=self.user)
        self.assertEqual((runs[run_id]["restorable"], runs[run_id]["restored"], rows[run_id][4]), (0, len(gone), "0"))

    def test_a_folder_or_journal_another_user_could_change_is_not_used(self):
        run_id, journal = self.trash_run(["-l", "fr", self.root], user=self.user)
        items = self.trashed_items(journal)
        state = (snapshot(self.base), {p: snapshot(i["trash_path"]) for p, i in items.items()})
        cases = [
            (self.runs, lambda p: os.chmod(p, 0o703),
             "the journal can't be read: %s is writable by others" % self.runs),
            (self.runs, lambda p: (os.chown(p, 4242, 4242), os.chmod(p, 0o755)),
             "the journal can't be read: %s belongs to another user" % self.runs),
            # Readable and writable by nobody, so that it is its owner that refuses it.
            (journal, lambda p: (os.chown(p, 4242, 4242), os.chmod(p, 0o646)),
             "run %s: %s belongs to another user; nothing was changed" % (run_id, journal)),
            (journal, lambda p: os.chmod(p, 0o666),
             "run %s: %s is writable by others; nothing was changed" % (run_id, journal)),
        ]
        for path, change, message in cases:
            with self.subTest(message):
                st = os.stat(path)
                change(path)
                try:
                    _, err = self.restore([run_id, "--yes"], 1, user=self.user)
                    self.assertEqual(err, "parectl restore: %s\n" % message)
                    self.assertEqual((snapshot(self.base), {p: snapshot(i["trash_path"]) for p, i in items.items()}),
                                     state)
                finally:
                    os.chown(path, st.st_uid, st.st_gid)
                    os.chmod(path, stat.S_IMODE(st.st_mode))
        # A run into a folder others can write to goes ahead unrecorded, and says so.
        os.chmod(self.runs, 0o777)
        code, out, err = run(["-t", "-y", "-l", "de", self.root], env=self.env, user=self.user)
        self.assertEqual(code, 0, out + err)
        self.assertIn("parectl: this run is not recorded, so restore will not know it: %s is writable by others\n"
                      % self.runs, err)
        self.assertEqual(os.listdir(self.runs), [os.path.basename(journal)])
        os.chmod(self.runs, 0o700)
        self.restore([run_id, "--yes"], 0, user=self.user)


if __name__ == "__main__":
    unittest.main(verbosity=2)
