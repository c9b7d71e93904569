#!/usr/bin/env python3
"""End-to-end tests of parectl: the real binary over generated application forests, with the real
pare as its helper (or a stand-in helper where a test needs one that is slow, stubborn or dies),
through a pseudo-terminal and without one.

Paths come from the environment: PARECTL, PARE, FIXTURES, BUILT_FIXTURES, LIPO."""

import base64
import hashlib
import json
import os
import pty
import random
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest
import warnings
import plistlib

import jsonschema

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))
from sharding import load_tests  # noqa: E402,F401  (unittest asks the module for it)

PARECTL = os.environ["PARECTL"]
PARE = os.environ["PARE"]
FIXTURES = os.environ["FIXTURES"]
BUILT = os.environ["BUILT_FIXTURES"]
LIPO = os.environ.get("LIPO", "llvm-lipo-14")

# A guard against a hung child, never a measure of speed.
PATIENCE = 60
# The end of the question asked before anything is changed.
PROMPT = rb"on disk[^?\n]*\? \[y/N\] "


# ---- forests ------------------------------------------------------------------------------------

STEMS = ["en", "English", "Base", "de", "German", "de_CH", "fr", "French", "ja", "zh_CN", "zh-Hant", "pt_BR", "pt",
         "es", "es_419", "it", "ko", "ru", "nl", "sv"]
REGIONS = [None, "en", "English", "de", "ja", "en_GB"]
EXECUTABLES = [("fixtures", "fat-i386-x86_64-hello"), ("fixtures", "fat-i386-ppc-hello"), ("built", "fat-x86_64-arm64"),
               ("built", "x86_64-debug"), ("built", "arm64-signed"), ("fixtures", "i386-hello")]


def fixture(where, name):
    return os.path.join(FIXTURES if where == "fixtures" else BUILT, name)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def localizations(rng, resources):
    for stem in rng.sample(STEMS, rng.randrange(2, 9)):
        folder = os.path.join(resources, stem + ".lproj")
        for i in range(rng.randrange(0, 4)):
            write(os.path.join(folder, "f%d.strings" % i), rng.randbytes(rng.randrange(1, 3000)))
        os.makedirs(folder, exist_ok=True)


def make_bundle(rng, path, index, sealed):
    contents = os.path.join(path, "Contents")
    info = {"CFBundleIdentifier": "com.example.app%d" % index}
    region = rng.choice(REGIONS)
    if region:
        info["CFBundleDevelopmentRegion"] = region
    os.makedirs(contents)
    with open(os.path.join(contents, "Info.plist"), "wb") as f:
        plistlib.dump(info, f, fmt=rng.choice([plistlib.FMT_XML, plistlib.FMT_BINARY]))
    localizations(rng, os.path.join(contents, "Resources"))
    if sealed:
        write(os.path.join(contents, "_CodeSignature", "CodeResources"), b"<plist/>")
    where, name = rng.choice(EXECUTABLES)
    executable = os.path.join(contents, "MacOS", "App%d" % index)
    write(executable, read_bytes(fixture(where, name)), 0o755)
    if index % 7 == 3:
        os.link(executable, executable + "-link")
    if index % 4 == 1:
        version = os.path.join(contents, "Frameworks", "Kit%d.framework" % index, "Versions", "A")
        os.makedirs(os.path.join(version, "Resources"))
        with open(os.path.join(version, "Resources", "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.example.kit%d" % index}, f)
        localizations(rng, os.path.join(version, "Resources"))
        where, name = rng.choice(EXECUTABLES)
        write(os.path.join(version, "Kit%d" % index), read_bytes(fixture(where, name)), 0o755)
        os.symlink("A", os.path.join(os.path.dirname(version), "Current"))


def terminal_columns(text):
    """Columns as a terminal counts them: wide characters two, combining and format ones none."""
    columns = 0
    for c in text:
        if unicodedata.category(c) in ("Mn", "Me", "Cf"):
            continue
        columns += 2 if unicodedata.east_asian_width(c) in ("W", "F") else 1
    return columns


def make_forest(base, seed, apps=24):
    rng = random.Random(seed)
    root = os.path.join(base, "Applications")
    os.makedirs(root)
    for i in range(apps):
        make_bundle(rng, os.path.join(root, "App%d.app" % i), i, sealed=(i % 5 == 2))
    # Outside any bundle, and a link that must never be followed.
    write(os.path.join(root, "Loose", "de.lproj", "x.strings"), b"x")
    os.symlink(os.path.join(root, "App0.app"), os.path.join(root, "link-to-app"))
    return root


def copy_tree(source, destination):
    """A copy with its links and hard links kept, as a backup of the same tree would be."""
    linked = {}
    for folder, dirs, files in os.walk(source):
        target = os.path.join(destination, os.path.relpath(folder, source))
        os.makedirs(target, exist_ok=True)
        for name in dirs + files:
            path, to = os.path.join(folder, name), os.path.join(target, name)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                os.symlink(os.readlink(path), to)
            elif stat.S_ISREG(st.st_mode):
                key = (st.st_dev, st.st_ino)
                if key in linked:
                    os.link(linked[key], to)
                else:
                    shutil.copy2(path, to)
                    linked[key] = to
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]


def disk_used(root):
    """The space everything below root takes, each inode once, as du counts it."""
    os.sync()  # blocks still being allocated would count differently
    seen, total = set(), 0
    for folder, dirs, files in os.walk(root):
        for name in dirs + files + ["."]:
            st = os.lstat(os.path.join(folder, name))
            if (st.st_dev, st.st_ino) not in seen:
                seen.add((st.st_dev, st.st_ino))
                total += st.st_blocks * 512
    return total


def lipo(*args):
    subprocess.run([LIPO] + list(args), check=True, capture_output=True)


def read_plist(path):
    with open(path, "rb") as f:
        return plistlib.load(f)


def tree_digest(root):
    """Names, types, sizes and contents of everything below root."""
    h = hashlib.sha256()
    for folder, dirs, files in sorted(os.walk(root)):
        dirs.sort()
        for name in sorted(dirs + files):
            p = os.path.join(folder, name)
            st = os.lstat(p)
            h.update(("%s %o %d\n" % (os.path.relpath(p, root), st.st_mode, st.st_size)).encode())
            if stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    h.update(f.read())
    return h.hexdigest()


# ---- the JSON schemas ---------------------------------------------------------------------------

SCHEMAS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs", "json-schema")


def schema_validator(name):
    """A validator of the published schema `name`, which refers to its sibling by a relative path."""
    path = os.path.realpath(os.path.join(SCHEMAS, name))
    with open(path) as f:
        schema = json.load(f)
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    with warnings.catch_warnings():
        # Debian's jsonschema has only this resolver; later ones keep it, deprecated.
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver(base_uri="file://" + path, referrer=schema)
    return cls(schema, resolver=resolver)


DOCUMENT = schema_validator("parectl.schema.json")
EVENT = schema_validator("parectl-events.schema.json")


def events_of(text):
    """The lines of --json-lines output, each checked against the schema."""
    events = [json.loads(line) for line in text.splitlines()]
    for e in events:
        EVENT.validate(e)
    return events


def exact(obj, key):
    """A name from the JSON as the bytes it is on disk."""
    if key + "_bytes" in obj:
        return base64.b64decode(obj[key + "_bytes"], validate=True)
    return obj[key].encode()


# ---- running parectl ----------------------------------------------------------------------------

def parectl(args, env=None, pare=PARE, cwd=None):
    """Without a terminal; standard input a pipe that stays open."""
    full_env = dict(os.environ, **(env or {}))
    p = subprocess.Popen([PARECTL, "--pare", pare] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=full_env, cwd=cwd)
    out, err = p.communicate(timeout=PATIENCE * 5)
    return p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")


def have_pty():
    try:
        master, slave = os.openpty()
    except OSError:
        return False
    os.close(master)
    os.close(slave)
    return True


needs_pty = unittest.skipUnless(have_pty(), "no pseudo-terminals here")


class terminal:
    """parectl on a pseudo-terminal that is its controlling terminal, as a person runs it."""

    def __init__(self, args, env=None, pare=PARE, columns=100, stdout_fd=None):
        """`stdout_fd`: standard output goes there instead (a pipe, as with `| less`)."""
        full_env = dict(os.environ)
        full_env.pop("NO_COLOR", None)
        full_env.update(env or {})
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                import fcntl, termios, struct as st
                fcntl.ioctl(0, termios.TIOCSWINSZ, st.pack("HHHH", 30, columns, 0, 0))
                if stdout_fd is not None:
                    os.dup2(stdout_fd, 1)
                os.execve(PARECTL, [PARECTL, "--pare", pare] + args, full_env)
            finally:
                os._exit(127)
        self.output = b""
        self.status = None

    def read_until(self, pattern):
        deadline = time.monotonic() + PATIENCE
        while not re.search(pattern, self.output):
            if time.monotonic() > deadline:
                raise AssertionError("no %r in %r" % (pattern, self.output[-2000:]))
            if not self._read(0.2):
                break
        return re.search(pattern, self.output) is not None

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            return False
        if not data:
            return False
        self.output += data
        return True

    def send(self, data):
        os.write(self.fd, data)

    def finish(self):
        deadline = time.monotonic() + PATIENCE * 5
        while self._read(0.2):
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                raise AssertionError("parectl did not end: %r" % self.output[-2000:])
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                while self._read(0.05):
                    pass
                self.status = os.waitstatus_to_exitcode(status)
                break
        if self.status is None:
            _, status = os.waitpid(self.pid, 0)
            self.status = os.waitstatus_to_exitcode(status)
        os.close(self.fd)
        return self.status, self.output.decode("utf-8", "replace")


# The start of a stand-in helper in Python: its arguments, those of --args-from included.
STAND_IN_ARGUMENTS = r'''args = sys.argv[1:]
if "--args-from" in args:
    fd = int(args[args.index("--args-from") + 1])
    data = b""
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk: break
        data += chunk
    args = args + [a.decode() for a in data.split(b"\0")[:-1]]
'''

# A stand-in helper, for what the real one does too quickly or never: it writes a record for every
# item it was told to remove, one every FAKE_DELAY seconds, and stops when its standard input
# becomes readable (unless FAKE_MODE is "stubborn"); "die" kills itself after the first record,
# "silent" writes nothing. It notes what it saw in FAKE_LOG.
FAKE_HELPER = r'''#!/usr/bin/env python3
import os, select, signal, sys, time
''' + STAND_IN_ARGUMENTS + r'''log = open(os.environ["FAKE_LOG"], "a")
log.write("args %r\n" % args); log.flush()
items = [args[i + 1] for i in range(len(args) - 1) if args[i] == "-f"]
mode = os.environ.get("FAKE_MODE", "slow")
signal.signal(signal.SIGTERM, lambda *a: (log.write("terminated\n"), log.flush(), os._exit(143)))
if mode == "silent": sys.exit(0)
for item in items:
    if mode != "stubborn" and select.select([0], [], [], 0)[0]:
        log.write("stopped\n"); log.flush(); sys.exit(0)
    os.write(1, item.encode() + b"\0" + b"4096\0")
    if mode == "die": os.kill(os.getpid(), signal.SIGKILL)
    time.sleep(float(os.environ.get("FAKE_DELAY", "0.3")))
while mode == "stubborn": time.sleep(0.1)
'''


class parectl_tests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="parectl-test-")
        # No configuration file of the machine's: a test that wants one writes it here.
        self.config = os.path.join(self.tmp, "config")
        os.environ["XDG_CONFIG_HOME"] = self.config
        self.fake = os.path.join(self.tmp, "fake-pare")
        write(self.fake, FAKE_HELPER.encode(), 0o755)
        self.fake_log = os.path.join(self.tmp, "fake.log")
        open(self.fake_log, "w").close()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def forest(self, name, seed=1, apps=24):
        return make_forest(os.path.join(self.tmp, name), seed, apps)

    def json_run(self, args):
        code, out, err = parectl(["--json"] + args)
        self.assertIn(code, (0, 3), err)
        doc = json.loads(out)
        DOCUMENT.validate(doc)
        self.assertEqual(doc["status"], code)
        return code, doc

    # -- what is promised is what is done ---------------------------------------------------------

    def test_a_dry_run_promises_exactly_what_the_real_run_then_frees(self):
        works = (["-k", "en"], ["-l", "de,fr,zh"], ["-a", "i386", "-s"], ["-k", "ja", "-a", "x86_64", "-s"])
        for n, work in enumerate(works):
            with self.subTest(work=work):
                a = self.forest("a%d" % n, seed=n)
                copy = os.path.join(self.tmp, "copy%d" % n, "Applications")
                copy_tree(a, copy)
                before = tree_digest(a)
                _, planned = self.json_run(["-n"] + work + [a])
                self.assertNotIn("result", planned)
                self.assertEqual(tree_digest(a), before, "a dry run changed nothing")
                code, done = self.json_run(["-y"] + work + [copy])
                self.assertEqual(code, 0, done["result"]["not_done"])
                for k in ("languages", "architectures", "stripping"):
                    self.assertEqual(planned["plan"]["totals"][k], done["plan"]["totals"][k], k)
                    self.assertEqual(done["result"]["totals"][k]["bytes"], planned["plan"]["totals"][k]["bytes"], k)
                    self.assertEqual(done["result"]["totals"][k]["items"], planned["plan"]["totals"][k]["items"], k)
                self.assertGreater(sum(planned["plan"]["totals"][k]["bytes"] for k in ("languages", "architectures")), 0)
                if "-s" in work:
                    self.assertGreater(planned["plan"]["totals"]["stripping"]["items"], 0)
                # The result's records are the helper's, and those of each kind add up to what it freed.
                records = done["result"]["records"]
                for k in ("languages", "architectures", "stripping"):
                    self.assertEqual(sum(r["bytes"] for r in records if r["kind"] == k),
                                     done["result"]["totals"][k]["bytes"], k)
                paths = set(r["path"] for r in records)
                for item in done["plan"]["items"]:
                    self.assertIn(item["path"], paths)

    def test_what_is_protected_survives_keeping_one_language(self):
        root = self.forest("f", seed=7)
        before = {}
        for app in os.listdir(root):
            resources = os.path.join(root, app, "Contents", "Resources")
            if os.path.isdir(resources):
                before[app] = set(d for d in os.listdir(resources) if d.endswith(".lproj"))
        code, done = self.json_run(["-y", "-k", "en", root])
        self.assertEqual(code, 0)
        self.assertGreater(done["result"]["totals"]["languages"]["items"], 0)
        for app, had in before.items():
            contents = os.path.join(root, app, "Contents")
            info = read_plist(os.path.join(contents, "Info.plist"))
            left = set(d for d in os.listdir(os.path.join(contents, "Resources")) if d.endswith(".lproj"))
            if had:
                self.assertTrue(left, app + " lost every localization")
            region = info.get("CFBundleDevelopmentRegion", "English")
            kept = {"Base.lproj", region + ".lproj", "en.lproj", "English.lproj"}
            if region in ("English", "en"):
                kept |= {"en.lproj", "English.lproj"}
            self.assertEqual(had & kept, left & kept, app)
            if os.path.exists(os.path.join(contents, "_CodeSignature")):
                self.assertEqual(left, had, app)

    def test_a_signed_bundle_keeps_its_localizations_by_default(self):
        root = self.forest("f", seed=3)
        sealed = [a for a in os.listdir(root) if os.path.exists(os.path.join(root, a, "Contents", "_CodeSignature"))]
        self.assertTrue(sealed)
        before = {a: sorted(os.listdir(os.path.join(root, a, "Contents", "Resources"))) for a in sealed}
        code, done = self.json_run(["-y", "-l", "de,fr,ja,zh,pt,es,it,ko,ru,nl,sv", root])
        self.assertGreater(done["plan"]["left_alone"]["signed_localizations"], 0)
        for a in sealed:
            self.assertEqual(sorted(os.listdir(os.path.join(root, a, "Contents", "Resources"))), before[a], a)
        code, done = self.json_run(["-y", "--include-signed", "-l", "de", root])
        self.assertEqual(done["plan"]["left_alone"]["signed_localizations"], 0)

    def test_the_slices_kept_are_what_lipo_extracts(self):
        root = self.forest("f", seed=11)
        original = os.path.join(self.tmp, "original")
        copy_tree(root, original)
        code, done = self.json_run(["-y", "-a", "i386", root])
        self.assertEqual(code, 0)
        thinned = [i["path"] for i in done["plan"]["items"] if i["kind"] == "architectures"]
        self.assertTrue(thinned)
        compared = 0
        for path in thinned:
            before = os.path.join(original, os.path.relpath(path, root))
            archs = subprocess.run([LIPO, "-archs", path], capture_output=True, text=True).stdout.split()
            self.assertNotIn("i386", archs)
            for arch in [a for a in archs if not a.startswith("unknown")]:
                compared += 1
                expected = subprocess.run([LIPO, before, "-thin", arch, "-output", "/dev/stdout"],
                                          capture_output=True).stdout
                if len(archs) == 1:
                    got = read_bytes(path)
                else:
                    got = subprocess.run([LIPO, path, "-thin", arch, "-output", "/dev/stdout"],
                                         capture_output=True).stdout
                self.assertEqual(got, expected, "%s %s" % (path, arch))
        self.assertGreater(compared, 0)

    def test_list_prints_every_planned_item_and_quotes_what_could_forge_lines(self):
        root = os.path.join(self.tmp, "Apps")
        os.makedirs(os.path.join(root, "Odd\nName.app", "Contents", "Resources", "de.lproj"))
        os.makedirs(os.path.join(root, "Odd\nName.app", "Contents", "Resources", "en.lproj"))
        code, out, err = parectl(["-n", "--list", "-l", "de", root])
        self.assertEqual(code, 0, err)
        self.assertEqual(out, 'remove\t"%s/Odd\\nName.app/Contents/Resources/de.lproj"\n' % root)
        code, out, err = parectl(["-n", "--list", "-0", "-l", "de", root])
        self.assertEqual(out, "remove\t%s/Odd\nName.app/Contents/Resources/de.lproj\0" % root)

    # -- for programs: the JSON ------------------------------------------------------------------

    def as_document(self, flag, out):
        """The --json document, or the same parts gathered from the --json-lines events."""
        if flag == "--json":
            doc = json.loads(out)
            DOCUMENT.validate(doc)
            return doc
        events = events_of(out)
        self.assertEqual(events[0]["event"], "scan")
        self.assertEqual(events[-1]["event"], "result")
        # Scan events come only before the plan, and the result only at the end.
        kinds = [e["event"] for e in events]
        last_scan = max(i for i, k in enumerate(kinds) if k == "scan")
        self.assertNotIn("scan", kinds[last_scan + 1:])
        self.assertTrue(all(k == "scan" for k in kinds[:last_scan + 1]), kinds[:last_scan + 1])
        self.assertNotIn("result", kinds[:-1])
        doc = {k: events[0][k] for k in ("version", "dry_run", "options")}
        doc.update({k: v for k, v in events[-1].items() if k != "event"})
        plans = [e["plan"] for e in events if e["event"] == "plan"]
        self.assertLessEqual(len(plans), 1)
        if plans:
            doc["plan"] = plans[0]
        return doc

    def test_the_json_says_how_the_run_ended_whichever_way_it_ended(self):
        root = self.forest("f", seed=3, apps=4)
        missing = os.path.join(self.tmp, "no-such-pare")
        unstartable = os.path.join(self.tmp, "not-a-program")
        write(unstartable, b"neither a script nor Mach-O", 0o755)
        cases = [  # arguments, the helper, exit status, with a plan, with a result
            (["-n", "-l", "de"], PARE, 0, True, False),
            (["-l", "de"], PARE, 1, True, False),
            (["-y", "--skip-bundle", "com.example.none", "-l", "de"], PARE, 2, True, False),
            (["-y", "-l", "de"], missing, 4, False, False),
            (["-y", "-l", "de"], unstartable, 4, True, True),
            (["-y", "-l", "de"], PARE, 0, True, True),
        ]
        for n, (args, helper, status, planned, ran) in enumerate(cases):
            for flag in ("--json", "--json-lines"):
                with self.subTest(args=args, flag=flag):
                    work = os.path.join(self.tmp, "w%d%s" % (n, flag))
                    copy_tree(root, work)
                    code, out, err = parectl([flag] + args + [work], pare=helper)
                    self.assertEqual(code, status, err)
                    doc = self.as_document(flag, out)
                    self.assertEqual((doc["version"], doc["status"], doc["dry_run"]), (1, code, "-n" in args))
                    self.assertEqual(doc["options"]["roots"], [work])
                    self.assertEqual(doc["options"]["remove_languages"], ["de"])
                    self.assertEqual(doc["options"]["pare"], helper)
                    self.assertEqual(("plan" in doc, "result" in doc), (planned, ran))
                    if planned:
                        self.assertGreater(doc["plan"]["totals"]["languages"]["items"], 0)
                    if ran:
                        self.assertEqual(doc["result"]["status"], code)
                        self.assertLessEqual(doc["result"]["seconds"], doc["seconds"])
                        self.assertEqual("helper_failure" in doc["result"], code == 4)
                        done = doc["result"]["totals"]["languages"]["items"]
                        self.assertEqual(done, 0 if code == 4 else doc["plan"]["totals"]["languages"]["items"])
                        self.assertEqual(len(doc["result"]["not_done"]), 0 if code == 0 else
                                         doc["plan"]["totals"]["languages"]["items"])
        for args in (["--json", "--json-lines"], ["--list", "--json-lines"]):
            code, out, err = parectl(args + ["-n", "-l", "de", root])
            self.assertEqual((code, out), (2, ""), args)
            self.assertIn("not both", err)

    def test_json_lines_follow_the_run_as_it_goes(self):
        root = self.forest("f", seed=4, apps=6)
        # The stand-in writes every record at once and then never ends by itself: every event read
        # before it is ended was written while the run went on.
        env = dict(os.environ, FAKE_MODE="stubborn", FAKE_DELAY="0", FAKE_LOG=self.fake_log)
        # Unbuffered: a buffered reader's readline takes in the lines after the one it returns, which
        # select() then never sees as waiting.
        p = subprocess.Popen([PARECTL, "--pare", self.fake, "--json-lines", "-y", "-k", "en", root],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                             bufsize=0)

        def end():
            # Ctrl-C twice ends the helper; a signal sent again before the first is taken is one.
            while p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(timeout=0.2)
                except subprocess.TimeoutExpired:
                    pass
            if p.stdout.closed:
                return b""
            rest = p.stdout.read()
            p.stdout.close()
            p.stdin.close()
            return rest

        self.addCleanup(end)
        lines = []

        def read_line():
            ready, _, _ = select.select([p.stdout], [], [], PATIENCE)
            self.assertTrue(ready, lines)
            lines.append(p.stdout.readline())
            return events_of(lines[-1].decode())[0]

        while read_line()["event"] != "plan":
            pass
        planned = json.loads(lines[-1])["plan"]["items"]
        items = []
        while len(items) < len(planned):
            e = read_line()
            if e["event"] == "item":
                items.append({k: v for k, v in e.items() if k != "event"})
        self.assertIsNone(p.poll(), "the events came while the run went on")
        self.assertEqual(sorted(i["path"] for i in items), sorted(i["path"] for i in planned))
        rest = events_of(end().decode())
        self.assertEqual(p.returncode, 130)
        self.assertEqual(rest[-1]["status"], 130)
        self.assertTrue(rest[-1]["result"]["interrupted"])
        self.assertEqual(rest[-1]["result"]["records"], items)
        self.assertEqual({i["kind"] for i in items}, {"languages"})
        # Progress only moves forward, within the plan's totals.
        progress = [e for e in events_of(b"".join(lines).decode()) + rest if e["event"] == "progress"]
        for e in progress:
            self.assertLessEqual(e["bytes_done"], e["bytes_total"])
            self.assertLessEqual(e["items_done"], e["items_total"])
        for a, b in zip(progress, progress[1:]):
            self.assertLessEqual(a["bytes_done"], b["bytes_done"])
            self.assertLessEqual(a["items_done"], b["items_done"])
            self.assertNotEqual((a["bytes_done"], a["items_done"]), (b["bytes_done"], b["items_done"]))

    def test_names_that_are_not_utf8_keep_their_bytes(self):
        root = os.path.join(os.fsencode(self.tmp), b"Apps\xff")
        names = [b"Caf\xe9.app", b"Caf\xe8.app", b"Caf\xed\xa0\x80.app", "Café.app".encode()]
        for name in names:
            for language in (b"en", b"de"):
                write(os.path.join(root, name, b"Contents", b"Resources", language + b".lproj", b"L\xfe.strings"),
                      b"x" * 10)
        code, out, err = parectl(["--json", "-y", "-l", "de", root])
        self.assertEqual(code, 0, err)
        doc = json.loads(out)
        DOCUMENT.validate(doc)
        self.assertEqual(base64.b64decode(doc["options"]["roots_bytes"][0]), root)
        folders = {os.path.join(root, n, b"Contents", b"Resources", b"de.lproj") for n in names}
        items = doc["plan"]["items"]
        self.assertEqual({exact(i, "path") for i in items}, folders)
        self.assertEqual(len({i["path"] for i in items}), len(names) - 1, "two names read alike, kept apart")
        for i in items + doc["result"]["records"]:
            self.assertEqual(i["path"], exact(i, "path").decode("utf-8", "replace"))
        self.assertEqual({exact(r, "path") for r in doc["result"]["records"]},
                         folders | {os.path.join(f, b"L\xfe.strings") for f in folders})
        for folder in folders:
            self.assertFalse(os.path.exists(folder))
            self.assertTrue(os.path.isdir(folder.replace(b"de.lproj", b"en.lproj")))
    @needs_pty
    def test_no_byte_of_a_hostile_name_reaches_the_terminal_raw(self):
        root = os.path.join(self.tmp, "Apps")
        # C1 controls as a byte and as UTF-8, a right-to-left override, ESC and a byte that is not UTF-8.
        app = os.path.join(root.encode(), b"Evil\x9b\xc2\x9b\xe2\x80\xae\x1b[31m\xff.app")
        write(os.path.join(app, b"Contents", b"Info.plist"), plistlib.dumps({"CFBundleIdentifier": "com.example.evil"}))
        write(os.path.join(app, b"Contents", b"Resources", b"de.lproj", b"x.strings"), b"x" * 5000)
        os.makedirs(os.path.join(app, b"Contents", b"Resources", b"en.lproj"))
        shown = "Evil\\x9b\\u009b\\u202e\\x1b[31m\\xff.app"
        for args in (["-n", "-l", "de", root], ["-n", "--list", "-l", "de", root],
                     ["-y", "--progress=never", "-l", "de", root]):
            t = terminal(args, env={"NO_COLOR": "1", "TERM": "xterm"})
            code, out = t.finish()
            self.assertEqual(code, 0, out)
            # strictly: no byte that is not UTF-8; the status line's own erase-to-the-end is ours
            text = t.output.decode("utf-8").replace("\x1b[K", "")
            self.assertIn(shown, text)
            # A tab is only --list's field separator.
            self.assertIsNone(re.search("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]", text),
                              repr(text))
        self.assertFalse(os.path.exists(os.path.join(app, b"Contents", b"Resources", b"de.lproj")))

    @needs_pty
    def test_colour_is_declined_by_a_non_empty_no_color_and_a_dumb_terminal(self):
        root = self.forest("f", seed=2, apps=4)
        for env, coloured in (({"TERM": "xterm"}, True), ({"TERM": "xterm", "NO_COLOR": ""}, True),
                              ({"TERM": "xterm", "NO_COLOR": "1"}, False), ({"TERM": "dumb"}, False)):
            t = terminal(["-n", "-l", "de", root], env=env)
            code, out = t.finish()
            self.assertEqual(code, 0, out)
            self.assertEqual(re.search(rb"\x1b\[[0-9;]*m", t.output) is not None, coloured, env)
            if env["TERM"] == "dumb":
                self.assertNotIn(b"\x1b", t.output)  # nor a status line's erase

    @needs_pty
    def test_help_fits_the_terminal_and_breaks_no_word(self):
        code, plain, err = parectl(["--help"])
        self.assertEqual(code, 0, err)
        self.assertLessEqual(max(len(line) for line in plain.splitlines()), 80)  # off a terminal: 80 columns
        for columns in (40, 60, 80, 120, 200):
            t = terminal(["--help"], columns=columns)
            code, out = t.finish()
            self.assertEqual(code, 0, out)
            lines = out.replace("\r\n", "\n").splitlines()
            self.assertLessEqual(max(len(line) for line in lines), columns, out)
            self.assertEqual(out.split(), plain.split(), columns)  # the same words, none cut

    # -- refusing and stopping --------------------------------------------------------------------

    def test_nothing_is_changed_off_a_terminal_without_yes_nor_on_a_bad_command_line(self):
        root = self.forest("f", seed=5, apps=6)
        before = tree_digest(root)
        code, out, err = parectl(["-l", "de", root])
        self.assertEqual(code, 1)
        self.assertIn("nothing was changed; add --yes to proceed", err)
        self.assertIn("languages", out)
        cases = [(["--dryrun", "-l", "de", root], 2, "did you mean --dry-run?"),
                 (["-y", "-l", "Germn", root], 2, "nearest: German"),
                 (["-y", "-a", "i368", root], 2, "known: i386"),
                 (["-y", "-l", "de", root + "/missing"], 2, "missing"),
                 (["-y", "-l", "de", "/"], 2, "--allow-root-folder")]
        for args, status, says in cases:
            code, out, err = parectl(args)
            self.assertEqual(code, status, args)
            self.assertIn(says, err, args)
        code, out, err = parectl(["-y", "-l", "de", root], pare=os.path.join(self.tmp, "no-such-pare"))
        self.assertEqual(code, 4)
        self.assertIn(os.path.join(self.tmp, "no-such-pare"), err)
        self.assertEqual(tree_digest(root), before)

    def test_items_left_undone_and_a_helper_that_dies_are_reported(self):
        root = self.forest("f", seed=5, apps=30)
        code, out, err = parectl(["-y", "-k", "en", root], env={"FAKE_MODE": "silent", "FAKE_LOG": self.fake_log},
                                 pare=self.fake)
        self.assertEqual(code, 3, err)
        self.assertIn("Not done (", out)
        self.assertRegex(out, r"\.\.\. and \d+ more")
        self.assertIn("the helper did not remove it", out)
        code, out, err = parectl(["-y", "-k", "en", root], env={"FAKE_MODE": "die", "FAKE_LOG": self.fake_log},
                                 pare=self.fake)
        self.assertEqual(code, 4, err)
        self.assertIn("The helper failed: ended by signal 9", out)

    def test_the_helper_is_given_exactly_the_plan(self):
        root = os.path.join(self.tmp, "Apps")
        for app, lang in (("A.app", "de"), ("A.app Beta", "de"), ("Keep.app", "de")):
            os.makedirs(os.path.join(root, app, "Contents", "Resources", lang + ".lproj"))
            os.makedirs(os.path.join(root, app, "Contents", "Resources", "en.lproj"))
        with open(os.path.join(root, "Keep.app", "Contents", "Info.plist"), "wb") as f:
            plistlib.dump({"CFBundleIdentifier": "com.x"}, f)
        code, out, err = parectl(["-y", "-l", "de", "-x", "./A.app", "-a", "i386", "--skip-bundle", "com.x",
                                  "."], env={"FAKE_MODE": "silent", "FAKE_LOG": self.fake_log}, pare=self.fake, cwd=root)
        self.assertEqual(code, 3, err)  # the stand-in did nothing
        args = eval(read_bytes(self.fake_log).decode().split("args ", 1)[1].splitlines()[0])
        real = os.path.realpath(root)
        st = os.stat(real)
        beta = os.stat(real + "/A.app Beta/Contents/Resources/de.lproj")
        # Every folder to remove by its path and identity; nothing by name, and no walk (nothing to thin).
        # Deleted by as many workers as there are cores, eight at most.
        self.assertEqual(args, ["--strict-paths", "--whole-items", "--one-volume", "--log-fd", "4", "--args-from", "3",
                                "--jobs", str(min(os.cpu_count(), 8)),
                                "-f", real + "/A.app Beta/Contents/Resources/de.lproj",
                                "--item-id", "%d:%d" % (beta.st_dev, beta.st_ino)])
        code, out, err = parectl(["-y", "--jobs", "3", "-l", "de", "-x", "./A.app", "--skip-bundle", "com.x", "."],
                                 env={"FAKE_MODE": "silent", "FAKE_LOG": self.fake_log}, pare=self.fake, cwd=root)
        args = eval(read_bytes(self.fake_log).decode().rsplit("args ", 1)[1].splitlines()[0])
        self.assertEqual(args[7:9], ["--jobs", "3"])


    # -- every figure is what the disk shows ------------------------------------------------------

    def measured_forest(self, name, seed):
        """A forest with what figures get wrong: hard links across planned folders, sparse universal
        files, block-aligned ones, and files that stay universal."""
        root = self.forest(name, seed=seed, apps=12)
        parts = os.path.join(self.tmp, name + "-parts")
        os.makedirs(parts, exist_ok=True)
        three = os.path.join(parts, "three")
        if not os.path.exists(three):
            for arch, source in (("i386", fixture("fixtures", "fat-i386-x86_64-hello")),
                                 ("x86_64", fixture("fixtures", "fat-i386-x86_64-hello")),
                                 ("arm64", fixture("built", "fat-x86_64-arm64"))):
                lipo(source, "-thin", arch, "-output", os.path.join(parts, arch))
            lipo("-create", *[os.path.join(parts, a) for a in ("i386", "x86_64", "arm64")], "-output", three)
        linked = os.path.join(root, "Linked.app", "Contents")
        write(os.path.join(linked, "Info.plist"), plistlib.dumps({"CFBundleIdentifier": "com.example.linked"}))
        for lang in ("en", "de", "fr"):
            write(os.path.join(linked, "Resources", lang + ".lproj", "x.strings"), b"x" * 100)
        shared = os.path.join(linked, "Resources", "de.lproj", "shared")
        write(shared, os.urandom(50000))
        os.link(shared, os.path.join(linked, "Resources", "fr.lproj", "shared"))
        for n, (source, how) in enumerate(((three, "sparse"), (three, "plain"),
                                           (fixture("fixtures", "fat-i386-x86_64-hello"), "sparse"),
                                           (fixture("fixtures", "fat-i386-ppc-hello"), "aligned"))):
            target = os.path.join(linked, "MacOS", "tool%d" % n)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if how == "sparse":
                subprocess.run(["cp", "--sparse=always", source, target], check=True)
            else:
                shutil.copyfile(source, target)
            if how == "aligned":
                with open(target, "ab") as f:
                    f.truncate(-(-os.path.getsize(target) // 4096) * 4096)
            os.chmod(target, 0o755)
        write(os.path.join(root, "Loose", "big.bin"), os.urandom(20000))
        # Executables in a folder that may go, and in a listed folder that goes: thinned only when kept.
        hello = read_bytes(fixture("fixtures", "fat-i386-x86_64-hello"))
        write(os.path.join(linked, "Resources", "de.lproj", "tool"), hello, 0o755)
        write(os.path.join(root, "Loose", "junk", "tool"), hello, 0o755)
        return root

    def test_every_figure_is_the_same_in_the_plan_the_result_and_on_disk(self):
        works = (["-l", "de,fr"], ["-a", "i386"], ["-a", "i386", "-s"], ["-k", "en", "-a", "ppc", "-s"])
        for n, work in enumerate(works):
            with self.subTest(work=work):
                root = self.measured_forest("m%d" % n, seed=20 + n)
                big = os.path.join(root, "Loose", "big.bin")
                # Roots repeated and nested, and a listed item given twice: each counts once.
                args = work + ["-f", big, "-f", big, "-f", os.path.join(root, "Loose", "junk"), root, root,
                               os.path.join(root, "Linked.app")]
                _, planned = self.json_run(["-n"] + args)
                before = disk_used(os.path.dirname(root))
                code, done = self.json_run(["-y"] + args)
                freed = before - disk_used(os.path.dirname(root))
                self.assertEqual(code, 0, done["result"]["not_done"])
                self.assertEqual(len(done["plan"]["merged"]), 3, done["plan"]["merged"])
                kinds = ("languages", "architectures", "stripping", "listed")
                for k in kinds:
                    self.assertEqual(planned["plan"]["totals"][k], done["plan"]["totals"][k], k)
                    self.assertEqual(done["result"]["totals"][k], planned["plan"]["totals"][k], k)
                self.assertEqual(sum(done["result"]["totals"][k]["disk_bytes"] for k in kinds), freed)
                self.assertEqual(done["result"]["unplanned"]["records"], 0)

    # -- what happens is what was planned, or it is said --------------------------------------------

    @needs_pty
    def test_a_root_swapped_for_a_link_at_the_prompt_is_not_followed(self):
        root = self.forest("f", seed=4, apps=4)
        outside = os.path.join(self.tmp, "outside")
        write(os.path.join(outside, "X.app", "Contents", "Resources", "de.lproj", "keep"), b"k")
        os.makedirs(os.path.join(outside, "X.app", "Contents", "Resources", "en.lproj"))
        before = tree_digest(outside)
        t = terminal(["-l", "de", root])
        t.read_until(PROMPT)
        os.rename(root, root + ".moved")
        os.symlink(outside, root)
        t.send(b"y\r")
        code, out = t.finish()
        self.assertEqual(tree_digest(outside), before)
        self.assertEqual(code, 3, out)
        self.assertIn("Not done (", out)
        self.assertIn("symbolic link", out)

    def test_thousands_of_kept_folders_of_one_name_go_in_one_run(self):
        root = os.path.join(self.tmp, "Many")
        for i in range(3001):
            contents = os.path.join(root, "App%d.app" % i, "Contents")
            os.makedirs(os.path.join(contents, "Resources", "de.lproj"))
            os.makedirs(os.path.join(contents, "Resources", "en.lproj"))
            write(os.path.join(contents, "Info.plist"), plistlib.dumps({"CFBundleIdentifier": "com.example.%d" % i}))
            if i:  # every bundle but the first is sealed, so its German folder is kept by its path
                write(os.path.join(contents, "_CodeSignature", "CodeResources"), b"<plist/>")
        code, done = self.json_run(["-y", "-l", "de", root])
        self.assertEqual(code, 0, done["result"]["not_done"])
        self.assertEqual(done["result"]["totals"]["languages"]["items"], 1)
        self.assertFalse(os.path.exists(os.path.join(root, "App0.app", "Contents", "Resources", "de.lproj")))
        self.assertTrue(os.path.exists(os.path.join(root, "App3000.app", "Contents", "Resources", "de.lproj")))

    def test_started_with_standard_descriptors_closed_it_still_runs_and_can_be_stopped(self):
        for closed in (0, 1, 2):
            with self.subTest(closed=closed):
                root = self.forest("c%d" % closed, seed=closed, apps=4)
                p = subprocess.Popen([PARECTL, "--pare", PARE, "-y", "--json", "-l", "de", "-a", "i386", root],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=lambda: os.close(closed))
                out, err = p.communicate(timeout=PATIENCE * 5)
                self.assertEqual(p.returncode, 0, err)
                if closed != 1:
                    done = json.loads(out)
                    self.assertEqual(done["result"]["not_done"], [])
                    self.assertGreater(done["result"]["totals"]["architectures"]["items"], 0)
                _, again = self.json_run(["-n", "-l", "de", "-a", "i386", root])
                self.assertEqual(again["plan"]["totals"]["languages"]["items"], 0)
                self.assertEqual(again["plan"]["totals"]["architectures"]["items"], 0)

    def test_stripping_alone_thins_nothing(self):
        root = os.path.join(self.tmp, "Apps")
        # A universal file with a slice of every kind a stand-in architecture could name.
        image = read_bytes(fixture("built", "x86_64-debug"))
        slices = [(0x01000007, 3, image), (15, 0, b"\0" * 4096), (-1 & 0xFFFFFFFF, 0, b"\0" * 4096)]
        header, body, at = struct.pack(">II", 0xCAFEBABE, len(slices)), b"", 4096
        for cputype, subtype, data in slices:
            header += struct.pack(">IIIII", cputype, subtype, at + len(body), len(data), 12)
            body += data + b"\0" * (-len(data) % 4096)
        write(os.path.join(root, "A.app", "Contents", "MacOS", "A"), header.ljust(4096, b"\0") + body, 0o755)
        write(os.path.join(root, "tool"), image, 0o755)
        code, done = self.json_run(["-y", "-s", root])
        self.assertEqual(code, 0, done["result"])
        self.assertEqual(done["plan"]["totals"]["architectures"]["items"], 0)
        self.assertEqual(done["result"]["totals"]["architectures"]["items"], 0)
        self.assertEqual(read_bytes(os.path.join(root, "A.app", "Contents", "MacOS", "A"))[:4], b"\xca\xfe\xba\xbe")
        archs = subprocess.run([LIPO, "-info", os.path.join(root, "A.app", "Contents", "MacOS", "A")],
                               capture_output=True, text=True).stdout
        self.assertIn("x86_64", archs)
        self.assertGreater(done["result"]["totals"]["stripping"]["items"], 0)
        self.assertEqual(done["result"]["totals"]["stripping"], done["plan"]["totals"]["stripping"])

    def test_what_would_be_accepted_silently_is_refused_or_named(self):
        root = os.path.join(self.tmp, "Apps")
        contents = os.path.join(root, "Old.app", "Contents")
        write(os.path.join(contents, "Info.plist"), plistlib.dumps({"CFBundleIdentifier": "com.example.old"}))
        write(os.path.join(contents, "MacOS", "Old"), read_bytes(fixture("fixtures", "fat-i386-ppc-hello")), 0o755)
        write(os.path.join(contents, "MacOS", "Tool"), read_bytes(fixture("fixtures", "fat-i386-x86_64-hello")), 0o755)
        before = tree_digest(root)
        code, out, err = parectl(["-y", "-a", "i386", "--skip-bundle", "com.example.olb", root])
        self.assertEqual(code, 2)
        self.assertIn("did you mean com.example.old?", err)
        code, out, err = parectl(["-n", "-a", "i386", "-a", "ppc", root])
        self.assertEqual(code, 0, err)
        self.assertIn("MacOS/Old: holds only i386 and ppc; removing both would leave nothing", out)
        code, planned = self.json_run(["-n", "-a", "i386", "-a", "ppc", root])
        self.assertEqual([r["path"] for r in planned["plan"]["left_alone"]["refused"]], [contents + "/MacOS/Old"])
        self.assertEqual(planned["plan"]["totals"]["architectures"]["items"], 1)
        code, out, err = parectl(["-n", "-a", "x86_64", root])
        self.assertRegex(out, r"MacOS/Tool: would keep only i386, which no current Mac")
        code, planned = self.json_run(["-n", "-a", "x86_64", root])
        self.assertEqual([r["path"] for r in planned["plan"]["left_alone"]["unrunnable"]], [contents + "/MacOS/Tool"])
        self.assertEqual(planned["plan"]["totals"]["architectures"]["items"], 0)
        code, planned = self.json_run(["-n", "-a", "x86_64", "--allow-unrunnable", root])
        self.assertEqual(planned["plan"]["totals"]["architectures"]["items"], 1)
        self.assertEqual(tree_digest(root), before)

    def test_volumes_mounted_inside_are_named_and_left_whole_unless_asked(self):
        root = os.path.join(self.tmp, "Apps")
        resources = os.path.join(root, "A.app", "Contents", "Resources")
        for lang in ("en", "de", "fr"):
            write(os.path.join(resources, lang + ".lproj", "L.strings"), b"x")
        disk, held = os.path.join(root, "Disk"), os.path.join(resources, "fr.lproj", "Mounted")
        mounted = []
        try:
            for m in (disk, held):
                os.makedirs(m)
                subprocess.run(["mount", "-t", "tmpfs", "pare-test", m], check=True)
                mounted.append(m)
            for lang in ("en", "de"):
                write(os.path.join(disk, "B.app", "Contents", "Resources", lang + ".lproj", "L.strings"), b"y")
            write(os.path.join(held, "file"), b"z")
            before = [tree_digest(m) for m in mounted]
            code, out, err = parectl(["-n", "-l", "de,fr", root])
            self.assertIn("Not entered (2 other volumes):", out)
            self.assertIn(disk + ": another volume is mounted here; it is not entered (--cross-volumes enters it)", out)
            self.assertIn(os.path.join(resources, "fr.lproj") + ": it holds " + held + ", where another volume", out)
            code, planned = self.json_run(["-n", "-l", "de,fr", "--cross-volumes", root])
            self.assertEqual(planned["plan"]["other_volumes"], [])
            self.assertEqual(sorted(i["path"] for i in planned["plan"]["items"]),
                             sorted([os.path.join(disk, "B.app", "Contents", "Resources", "de.lproj"),
                                     os.path.join(resources, "de.lproj"), os.path.join(resources, "fr.lproj")]))
            code, done = self.json_run(["-y", "-l", "de,fr", root])
            self.assertEqual(sorted(n["path"] for n in done["plan"]["other_volumes"]), sorted(mounted))
            self.assertEqual([n["path"] for n in done["plan"]["blocked"]], [os.path.join(resources, "fr.lproj")])
            self.assertFalse(os.path.exists(os.path.join(resources, "de.lproj")))
            self.assertEqual([tree_digest(m) for m in mounted], before)
        finally:
            for m in mounted:
                subprocess.run(["umount", "-l", m])

    def test_what_a_user_cannot_read_or_change_is_named_before_anything_is_done(self):
        if os.geteuid() != 0 or shutil.which("setpriv") is None:
            self.skipTest("needs root, to run as another user")
        root = self.forest("u", seed=8, apps=4)
        os.chmod(self.tmp, 0o755)
        for folder, dirs, files in os.walk(os.path.dirname(root)):
            os.chmod(folder, 0o755)
        hidden = os.path.join(root, "App1.app", "Contents", "Resources")
        before = tree_digest(root)
        os.chmod(hidden, 0o000)
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", PARECTL, "--pare", PARE]
        p = subprocess.run(as_nobody + ["-y", "-l", "de,fr,ja,zh", root], capture_output=True, text=True,
                           stdin=subprocess.PIPE, timeout=PATIENCE)
        os.chmod(hidden, 0o755)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertIn("Not scanned (1 folder could not be read):", p.stdout)
        self.assertIn(hidden + ": Permission denied", p.stdout)
        self.assertIn("no permission to change", p.stdout)
        self.assertIn("(run with sudo)", p.stdout)
        self.assertEqual(tree_digest(root), before)

    def test_an_exclusion_inside_a_folder_keeps_the_folder_and_a_linked_executable_stays_whole(self):
        root = os.path.join(self.tmp, "Apps")
        resources = os.path.join(root, "A.app", "Contents", "Resources")
        write(os.path.join(resources, "de.lproj", "keep", "k"), b"k")
        write(os.path.join(resources, "fr.lproj", "f"), b"f")
        os.makedirs(os.path.join(resources, "en.lproj"))
        tool = os.path.join(root, "A.app", "Contents", "MacOS", "tool")
        write(tool, read_bytes(fixture("fixtures", "fat-i386-x86_64-hello")), 0o755)
        os.link(tool, os.path.join(root, "tool-link"))
        before = read_bytes(tool)
        # The other name of the executable is removed first: it must still be left whole.
        code, done = self.json_run(["-y", "-l", "de,fr", "-a", "i386", "-x", os.path.join(resources, "de.lproj", "keep"),
                                    "-f", os.path.join(root, "tool-link"), root])
        self.assertEqual(code, 0, done["result"])
        self.assertEqual(done["plan"]["left_alone"]["localizations_holding_excluded"], 1)
        self.assertTrue(os.path.exists(os.path.join(resources, "de.lproj", "keep", "k")))
        self.assertFalse(os.path.exists(os.path.join(resources, "fr.lproj")))
        self.assertEqual(read_bytes(tool), before)
        self.assertEqual(done["result"]["unplanned"]["records"], 0)

    @needs_pty
    def test_folders_renamed_at_the_prompt_lose_nothing_that_was_kept(self):
        root = os.path.join(self.tmp, "Apps")
        hello = read_bytes(fixture("fixtures", "fat-i386-x86_64-hello"))
        for app, region in (("A.app", "de"), ("Keep.app", None), ("C.app", None)):
            contents = os.path.join(root, app, "Contents")
            info = {"CFBundleIdentifier": "com.example." + app}
            if region:
                info["CFBundleDevelopmentRegion"] = region
            write(os.path.join(contents, "Info.plist"), plistlib.dumps(info))
            for lang in ("de", "fr", "en"):
                write(os.path.join(contents, "Resources", lang + ".lproj", "x"), lang.encode())
            write(os.path.join(contents, "MacOS", "exe"), hello, 0o755)
        t = terminal(["-l", "de,fr", "-a", "i386", "-x", os.path.join(root, "Keep.app"), root])
        t.read_until(PROMPT)
        os.rename(os.path.join(root, "A.app"), os.path.join(root, "A2.app"))
        os.rename(os.path.join(root, "Keep.app"), os.path.join(root, "Keep2.app"))
        write(os.path.join(root, "C.app", "Contents", "MacOS", "new"), hello, 0o755)
        t.send(b"y\r")
        code, out = t.finish()
        # Only the planned file that is still where it was is thinned.
        for exe, thinned in (("A2.app/Contents/MacOS/exe", False), ("Keep2.app/Contents/MacOS/exe", False),
                             ("C.app/Contents/MacOS/exe", True), ("C.app/Contents/MacOS/new", False)):
            self.assertEqual(read_bytes(os.path.join(root, exe)) != hello, thinned, exe)
        self.assertEqual(code, 3, out)  # A.app's French folder was no longer where it was planned
        for app, langs in (("A2.app", ("de", "fr", "en")), ("Keep2.app", ("de", "fr", "en")), ("C.app", ("en",))):
            left = sorted(d[:-6] for d in os.listdir(os.path.join(root, app, "Contents", "Resources")))
            self.assertEqual(left, sorted(langs), app)
        self.assertNotIn("Also done", out)

    # -- through a terminal -----------------------------------------------------------------------

    @needs_pty
    def test_on_a_terminal_the_plan_asks_and_no_changes_nothing(self):
        root = self.forest("f", seed=2, apps=6)
        before = tree_digest(root)
        t = terminal(["-l", "de", root])
        t.read_until(PROMPT)
        self.assertIn(b"Bundles that give the most:", t.output)
        t.send(b"n\r")
        code, out = t.finish()
        self.assertEqual(code, 1)
        self.assertEqual(tree_digest(root), before)

    @needs_pty
    def test_on_a_terminal_yes_shows_progress_and_the_summary(self):
        root = self.forest("f", seed=2, apps=8)
        t = terminal(["-l", "de,fr,ja", root], env={"FAKE_LOG": self.fake_log, "FAKE_DELAY": "0.25"}, pare=self.fake)
        t.read_until(PROMPT)
        t.send(b"y\r")
        code, out = t.finish()
        # The new text is drawn first, then the rest of the old line cleared.
        self.assertRegex(out, r"\r(\x1b\[36m)?\[[#-]{20}\] +\d+%  [\d,]+/[\d,]+ items[^\r]*\x1b\[K")
        self.assertIn("Freed:", out)
        self.assertRegex(out, r"This run freed [\d.]+ [kMG]?B on disk\.")
        self.assertRegex(out, r"Free space on the volume of .*: [\d.]+ [kMG]?B before, [\d.]+ [kMG]?B after \(")

    @needs_pty
    def test_status_lines_fit_the_terminal_with_wide_and_combining_names(self):
        root = os.path.join(self.tmp, "w", "Applications")
        names = ["\u96f2\u306e\u56f3\u8868 2.app", "Cafe\u0301 Cre\u0300me Bru\u0302le\u0301e.app", "Cloud Chart 2.app"]
        for i, name in enumerate(names):
            make_bundle(random.Random(i), os.path.join(root, name), i, sealed=False)
            for stem in ("\u65e5\u672c\u8a9e", "en", "Base"):
                write(os.path.join(root, name, "Contents", "Resources", stem + ".lproj", "x.strings"), b"x" * 100)
        for columns in (60, 200):
            t = terminal(["-y", "-k", "en", root], env={"FAKE_LOG": self.fake_log, "FAKE_DELAY": "0.15"},
                         pare=self.fake, columns=columns)
            code, out = t.finish()
            self.assertEqual(code, 0, out)
            self.assertIn("\rScanning: ", out)
            lines = [re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", part) for part in out.split("\r")
                     if re.match(r"(\x1b\[36m)?(\[[#-]+\]|Scanning: )", part)]
            self.assertTrue(any(line.startswith("[") for line in lines), out)
            for line in lines:
                self.assertLessEqual(terminal_columns(line), columns - 1, (columns, line))
            if columns == 200:
                # From its root, the application's name first.
                self.assertTrue(any(names[0] + "/Contents/Resources/" in line for line in lines), lines)
                self.assertFalse(any(root in line for line in lines), lines)

    def interrupted(self, presses, mode, more=()):
        """A run through the stand-in helper, with Ctrl-C pressed once or twice once it is going."""
        root = self.forest("f", seed=2, apps=8)
        t = terminal(["-y", "-l", "de,fr,ja,zh,pt", root] + list(more),
                     env={"FAKE_LOG": self.fake_log, "FAKE_MODE": mode, "FAKE_DELAY": "0.5"}, pare=self.fake)
        t.read_until(rb"items")
        t.send(b"\x03")
        t.read_until("stopping after the current item".encode())
        if presses == 2:
            t.send(b"\x03")
        code, out = t.finish()
        return code, out, read_bytes(self.fake_log).decode()

    @needs_pty
    def test_ctrl_c_once_stops_after_the_current_item_and_still_sums_up(self):
        code, out, log = self.interrupted(1, "slow")
        self.assertEqual(code, 130)
        self.assertIn("Stopped. Freed so far:", out)
        self.assertRegex(out, r"\^C\r\n")  # the terminal's echo of Ctrl-C ends its line
        self.assertNotRegex(out, r"\^C[^\r]")
        self.assertIn("stopped", log)  # the helper saw its input become readable
        # What is left is counted on one line, not listed.
        self.assertRegex(out, r"\r\n[\d,]+ items? not done; run the same command again to finish\r\n")
        self.assertNotIn(".lproj", out[out.index("Stopped."):])

    @needs_pty
    def test_ctrl_c_with_verbose_names_what_is_left(self):
        code, out, log = self.interrupted(1, "slow", ["-v"])
        self.assertEqual(code, 130)
        self.assertRegex(out, r"Not done, since the run was stopped \(\d+\):(\x1b\[0m)?\r\n  languages +/.*\.lproj")
        self.assertIn("Run the same command again to finish.", out)

    @needs_pty
    def test_the_question_is_asked_on_the_terminal_when_the_output_is_piped(self):
        root = self.forest("f", seed=3, apps=6)
        _, planned = self.json_run(["-n", "-k", "en", "-a", "i386", root])
        totals = planned["plan"]["totals"]
        folders, files = totals["languages"]["items"], totals["architectures"]["items"]
        read_end, write_end = os.pipe()
        t = terminal(["-k", "en", "-a", "i386", root], stdout_fd=write_end)
        os.close(write_end)
        self.assertGreater(folders * files, 0)
        counted = lambda n, noun: "%s %s%s" % (format(n, ","), noun, "" if n == 1 else "s")
        question = ("Remove %s and thin %s, freeing " % (counted(folders, "folder"), counted(files, "file"))).encode()
        t.read_until(re.escape(question) + rb"[\d.]+ [kMG]?B on disk\? \[y/N\] ")
        t.send(b"n\r")
        code, _ = t.finish()
        piped = b""
        while chunk := os.read(read_end, 65536):
            piped += chunk
        os.close(read_end)
        self.assertEqual(code, 1)
        self.assertIn(b"Plan:", piped)
        self.assertNotIn(b"[y/N]", piped)
        self.assertNotIn(b"Plan:", t.output)

    def test_quiet_says_only_the_one_line_result(self):
        root = self.forest("f", seed=6, apps=6)
        _, planned = self.json_run(["-n", "-l", "de", root])
        folders = planned["plan"]["totals"]["languages"]["items"]
        code, out, err = parectl(["-q", "-n", "-l", "de", root])
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"\ADry run: would remove %d folders, freeing [\d.]+ [kMG]?B on disk\.\n\Z" % folders)
        code, out, err = parectl(["-q", "-y", "--bytes", "-l", "de", root])
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"\ARemoved %d folders, freeing [\d,]+ B on disk\.\n\Z" % folders)
        code, out, err = parectl(["-n", "--list", "--json", "-l", "de", root])
        self.assertEqual((code, out), (2, ""))
        self.assertIn("--list or --json", err)

    def test_the_configuration_file_gives_the_defaults_and_a_bad_one_stops_the_run(self):
        root = os.path.join(self.tmp, "Apps")
        for app, identifier in (("Tool.app", "com.example.tool"), ("Keep.app", "com.example.keep"),
                                ("Tunnelblick.app", "net.tunnelblick.tunnelblick")):
            contents = os.path.join(root, app, "Contents")
            write(os.path.join(contents, "Info.plist"), plistlib.dumps({"CFBundleIdentifier": identifier}))
            for lang in ("de", "fr", "en"):
                write(os.path.join(contents, "Resources", lang + ".lproj", "x"), lang.encode())
        conf = os.path.join(self.config, "pare", "parectl.conf")
        write(conf, b"# after every update\nkeep-language = en\nskip-bundle = com.example.keep\n")
        code, planned = self.json_run(["-n", root])
        paths = sorted(os.path.relpath(i["path"], root) for i in planned["plan"]["items"])
        self.assertEqual(paths, ["Tool.app/Contents/Resources/de.lproj", "Tool.app/Contents/Resources/fr.lproj"])
        code, out, err = parectl(["-n", root])
        self.assertIn("Skipped: 1 bundle that checks its own code", out)
        # The command line's languages replace the file's; --include-bundle treats the tool like the others.
        code, planned = self.json_run(["-n", "-l", "de", "--include-bundle", "net.tunnelblick.tunnelblick", root])
        self.assertEqual(len(planned["plan"]["items"]), 2)
        write(conf, b"keep-language = en\n\nexclude /Applications/Keep.app\n")
        code, out, err = parectl(["-n", root])
        self.assertEqual((code, out), (2, ""))
        self.assertIn("parectl.conf: line 3: expected key = value", err)
        code, out, err = parectl(["-n", "--no-config", "-l", "fr", root])
        self.assertEqual(code, 0, err)

    @needs_pty
    def test_ctrl_c_twice_ends_the_helper(self):
        code, out, log = self.interrupted(2, "stubborn")
        self.assertEqual(code, 130)
        self.assertIn("ending the helper now", out)
        self.assertIn("terminated", log)

    @needs_pty
    def test_a_real_run_on_a_terminal(self):
        root = self.forest("f", seed=9, apps=10)
        t = terminal(["-k", "en", "-a", "i386", root])
        t.read_until(PROMPT)
        t.send(b"y\r")
        code, out = t.finish()
        self.assertEqual(code, 0, out)
        self.assertIn("Freed:", out)
        self.assertNotIn("Not done", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
