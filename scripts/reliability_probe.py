#!/usr/bin/env python3
"""Probes the helper the way a hostile tree would, and prints the figures docs/reliability.md quotes.

    python3 scripts/reliability_probe.py [build-dir] [--kills N] [--swaps N]

1. kills: thins a tree of universal files and sends a random ending signal (or SIGKILL) at a random
   moment, many times; after each, counts stray temporary files and files that are neither the
   original nor the correct result; a final uninterrupted run must leave no stray file at all.
2. swaps: strips a tree while another process keeps swapping a folder on the files' path for a link
   to an outside folder; counts outside files whose bytes or mode changed.
3. crafted: overlapping, sparse and huge-table universal files; the result is never larger (in size
   or in blocks) and no record's count exceeds the input's size.
4. slow reader: a non-blocking pipe read late; every record arrives whole.
Nothing here asserts a time; it prints counts.
"""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
args = [a for a in sys.argv[1:] if not a.startswith("--")]
build = os.path.abspath(args[0]) if args else os.path.join(here, "build")
pare = os.path.join(build, "pare")
fat_fixture = os.path.join(build, "macho", "fat-x86_64-arm64")
plain_fixture = os.path.join(build, "macho", "x86_64-debug")


def option(name, default):
    for a in sys.argv[1:]:
        if a.startswith(name + "="):
            return int(a.split("=", 1)[1])
    return default


def run(argv, **kw):
    # A pipe that stays open and silent: the helper runs to the end.
    r, w = os.pipe()
    p = subprocess.Popen(argv, stdin=r, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, **kw)
    os.close(r)
    return p, w


def strays(root):
    n = 0
    for d, dirs, files in os.walk(root):
        n += sum(1 for f in files if f.startswith(".pare-"))
    return n


def probe_kills(count):
    original = open(fat_fixture, "rb").read()
    thinned = open(plain_fixture, "rb").read()
    tmp = tempfile.mkdtemp(prefix="pare-probe-")
    tree = os.path.join(tmp, "tree")
    # Larger files widen the window in which a rewrite is under way.
    big = original + b"\0" * (8 << 20)
    stray_after_kill = wrong = 0
    kinds = [signal.SIGKILL, signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT]
    for i in range(count):
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(tree)
        for j in range(40):
            path = os.path.join(tree, "app%d" % j)
            with open(path, "wb") as f:
                f.write(big if j % 4 == 0 else original)
            os.chmod(path, 0o755)
        p, w = run([pare, "-r", tree, "--thin", "arm64"])
        time.sleep(random.uniform(0, 0.08))
        p.send_signal(random.choice(kinds))
        p.communicate()
        os.close(w)
        stray_after_kill += strays(tree)
        for j in range(40):
            data = open(os.path.join(tree, "app%d" % j), "rb").read()
            if data not in (original, big, thinned):
                wrong += 1
    # The next run cleans up after all of them (leftovers of killed processes in this tree).
    p, w = run([pare, "-r", tree, "--thin", "arm64"])
    p.communicate()
    os.close(w)
    left = strays(tree)
    shutil.rmtree(tmp)
    return {"kills": count, "stray files right after a kill": stray_after_kill,
            "stray files after the next run": left, "files neither original nor correct": wrong}


def probe_swaps(count):
    plain = open(plain_fixture, "rb").read()
    tmp = tempfile.mkdtemp(prefix="pare-probe-")
    outside = os.path.join(tmp, "outside")
    os.makedirs(outside)
    for j in range(20):
        path = os.path.join(outside, "exe%d" % j)
        with open(path, "wb") as f:
            f.write(plain)
        os.chmod(path, 0o4755)
    touched = runs = stripped = 0
    for i in range(count):
        root = os.path.join(tmp, "root")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "dir"))
        for j in range(20):
            path = os.path.join(root, "dir", "exe%d" % j)
            with open(path, "wb") as f:
                f.write(plain)
            os.chmod(path, 0o755)
        stop = threading.Event()

        def swapper():
            d, moved = os.path.join(root, "dir"), os.path.join(root, "moved")
            while not stop.is_set():
                try:
                    os.rename(d, moved)
                    os.symlink(outside, d)
                    time.sleep(0.0005)
                    os.unlink(d)
                    os.rename(moved, d)
                except OSError:
                    pass

        t = threading.Thread(target=swapper)
        t.start()
        p, w = run([pare, "-r", root, "--thin", "ppc", "-s"])
        out, _ = p.communicate()
        os.close(w)
        stripped += out.count(b"\0") // 2
        stop.set()
        t.join()
        runs += 1
        for j in range(20):
            path = os.path.join(outside, "exe%d" % j)
            st = os.lstat(path)
            if open(path, "rb").read() != plain or (st.st_mode & 0o7777) != 0o4755:
                touched += 1
    shutil.rmtree(tmp)
    return {"strip runs under link swaps": runs, "files stripped meanwhile": stripped,
            "outside files touched": touched}


def fat32(records, size):
    head = struct.pack(">II", 0xCAFEBABE, len(records))
    for r in records:
        head += struct.pack(">iiIII", *r)
    return head + b"\0" * (size - len(head))


def probe_crafted():
    tmp = tempfile.mkdtemp(prefix="pare-probe-")
    cases = {
        # 100 overlapping copies of one 1 MiB slice.
        "overlapping": (fat32([(7 + i, 3, 4096, 1 << 20, 12) for i in range(100)], 4096 + (1 << 20)), None),
        # A 256 MiB slice that is nearly all hole, beside a small one.
        "sparse": (fat32([(7, 3, 4096, 256 << 20, 12), (0x12, 0, 4096 + (256 << 20), 4096, 12)], 8192), 4096 * 2 + (256 << 20)),
        # Four billion records claimed.
        "huge table": (struct.pack(">II", 0xCAFEBABE, 0xFFFFFFFF), 8 + 20 * 0xFFFFFFFF),
    }
    larger = wrapped = 0
    for name, (data, sparse_size) in cases.items():
        path = os.path.join(tmp, name.replace(" ", "_"))
        with open(path, "wb") as f:
            f.write(data)
            if sparse_size:
                f.truncate(sparse_size)
        os.chmod(path, 0o755)
        before = os.stat(path)
        p, w = run([pare, "-r", path, "--thin", "ppc"])
        out, _ = p.communicate(timeout=120)
        os.close(w)
        after = os.stat(path)
        if after.st_size > before.st_size or after.st_blocks > before.st_blocks:
            larger += 1
        fields = out.split(b"\0")
        for count in fields[1::2]:
            if count and int(count) > before.st_size:
                wrapped += 1
    shutil.rmtree(tmp)
    return {"crafted files": len(cases), "made larger": larger, "wrapped counts": wrapped}


def probe_slow_reader():
    tmp = tempfile.mkdtemp(prefix="pare-probe-")
    d = os.path.join(tmp, "many")
    os.makedirs(d)
    for i in range(20100):
        open(os.path.join(d, str(i)), "w").close()
    r, w = os.pipe()
    os.set_blocking(w, False)
    ir, iw = os.pipe()
    p = subprocess.Popen([pare, "-n", "-f", d], stdin=ir, stdout=w)
    os.close(w)
    os.close(ir)
    time.sleep(0.5)
    data = b""
    while True:
        chunk = os.read(r, 1 << 16)
        if not chunk:
            break
        data += chunk
    p.wait()
    os.close(iw)
    fields = data.split(b"\0")
    shutil.rmtree(tmp)
    return {"records expected": 20101, "records arrived whole": (len(fields) - 1) // 2}


def main():
    if not os.access(pare, os.X_OK):
        sys.exit("build the helper first: %s" % pare)
    results = [("kills", probe_kills(option("--kills", 40))), ("swaps", probe_swaps(option("--swaps", 20))),
               ("crafted", probe_crafted()), ("slow reader", probe_slow_reader())]
    for name, figures in results:
        for key, value in figures.items():
            print("%-12s %-40s %s" % (name, key, value))


if __name__ == "__main__":
    main()
