#!/usr/bin/env python3
"""Benchmarks for build/pare against peers measured in the same run.

Builds its inputs deterministically in a temporary folder, runs each command several times and
prints the minimum and the median wall time, peak memory, and the ratio to the peer. Nothing here
asserts a figure: the numbers are for people to read.

    python3 bench/bench.py [--runs N] [--apps N] [--fat-mib N]
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PARE = os.path.join(ROOT, "build", "pare")
PEAK_RSS = os.path.join(ROOT, "build", "bench", "peak_rss")
FIXTURES = os.path.join(ROOT, "tests", "fixtures")


def run_once(argv):
    """Runs argv with a silent, open pipe as standard input; returns (seconds, peak RSS in MiB)."""
    read_end, write_end = os.pipe()
    rss_file = os.path.join(tempfile.gettempdir(), f"pare-bench-rss-{os.getpid()}")
    # The small helper forks the command: a forked copy of this interpreter would count in its memory.
    argv = [PEAK_RSS, rss_file] + argv
    start = time.perf_counter()
    with open(os.devnull, "wb") as devnull:
        pid = os.posix_spawnp(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, read_end, 0),
                                            (os.POSIX_SPAWN_DUP2, devnull.fileno(), 1),
                                            (os.POSIX_SPAWN_DUP2, devnull.fileno(), 2)])
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(write_end)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{argv[2]} failed: {status}")
    with open(rss_file) as f:
        peak_kib = int(f.read())
    os.unlink(rss_file)
    return elapsed, peak_kib / 1024


def measure(argv, runs, prepare=None):
    times, rss = [], []
    for _ in range(runs):
        if prepare:
            prepare()
        t, m = run_once(argv)
        times.append(t)
        rss.append(m)
    return min(times), statistics.median(times), max(rss)


def report(name, ours, peer=None, peer_name=None):
    print(f"{name}")
    print(f"  pare             min {ours[0]*1000:9.1f} ms  median {ours[1]*1000:9.1f} ms  peak {ours[2]:7.1f} MiB")
    if peer:
        print(f"  {peer_name:<16} min {peer[0]*1000:9.1f} ms  median {peer[1]*1000:9.1f} ms  peak {peer[2]:7.1f} MiB")
        print(f"  ratio (median, pare / peer): {ours[1] / peer[1]:.2f}")


def build_forest(base, apps):
    """apps bundles, each with 12 localization folders of 6 files and a small executable."""
    for a in range(apps):
        res = os.path.join(base, f"App{a}.app", "Contents", "Resources")
        for lang in ["en", "de", "fr", "es", "it", "ja", "ko", "nl", "pt", "ru", "sv", "zh"]:
            d = os.path.join(res, f"{lang}.lproj")
            os.makedirs(d)
            for f in range(6):
                with open(os.path.join(d, f"file{f}.strings"), "w") as out:
                    out.write("x" * (f * 10))
        macos = os.path.join(base, f"App{a}.app", "Contents", "MacOS")
        os.makedirs(macos)
        exe = os.path.join(macos, f"App{a}")
        with open(exe, "w") as out:
            out.write("#!/bin/sh\n")
        os.chmod(exe, 0o755)


def build_big_fat(path, mib):
    """A universal file of about `mib` MiB: two halves, each a real Mach-O header padded with zeros."""
    image = open(os.path.join(FIXTURES, "x86_64-hello"), "rb").read()
    other = open(os.path.join(FIXTURES, "i386-hello"), "rb").read()
    half = (mib << 20) // 2
    first, second = 4096, 4096 + ((half + 4095) // 4096) * 4096
    with open(path, "wb") as out:
        out.write(struct.pack(">II", 0xCAFEBABE, 2))
        out.write(struct.pack(">iiIII", 7, 3, first, half, 12))
        out.write(struct.pack(">iiIII", 0x01000007, 3, second, half, 12))
        out.seek(first)
        out.write(other)
        out.seek(second)
        out.write(image)
        out.truncate(second + half)
    os.chmod(path, 0o755)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--apps", type=int, default=2000)
    parser.add_argument("--fat-mib", type=int, default=1024)
    args = parser.parse_args()
    if not os.access(PARE, os.X_OK) or not os.access(PEAK_RSS, os.X_OK):
        raise SystemExit("build/pare is missing: cmake -S . -B build && cmake --build build -j")

    work = tempfile.mkdtemp(prefix="pare-bench-")
    try:
        forest = os.path.join(work, "Applications")
        build_forest(forest, args.apps)
        entries = sum(len(d) + len(f) for _, d, f in os.walk(forest))
        print(f"forest: {args.apps} bundles, {entries} entries; {args.runs} runs each\n")

        report("name walk, dry run (pare -n -r forest de.lproj fr.lproj)",
               measure([PARE, "-n", "-r", forest, "de.lproj", "fr.lproj"], args.runs),
               measure(["find", forest, "-type", "d", "(", "-name", "de.lproj", "-o", "-name", "fr.lproj", ")",
                        "-prune", "-print"], args.runs), "find -prune")
        report("dry-run deletion of the whole forest (pare -n -f forest)",
               measure([PARE, "-n", "-f", forest], args.runs),
               measure(["find", forest, "-depth", "-printf", "%p\\0%s\\0"], args.runs), "find -printf")
        report("thinning walk over the forest, nothing universal (pare -r forest --thin ppc)",
               measure([PARE, "-r", forest, "--thin", "ppc"], args.runs))

        big = os.path.join(work, "big")
        pristine = os.path.join(work, "big.orig")
        build_big_fat(pristine, args.fat_mib)
        def restore():
            shutil.copyfile(pristine, big)
            os.chmod(big, 0o755)

        runs = max(1, min(args.runs, 3))
        ours = measure([PARE, "-r", big, "--thin", "x86"], runs, restore)
        peer = None
        if shutil.which("llvm-lipo-14"):
            try:
                peer = measure(["llvm-lipo-14", big, "-remove", "i386", "-output", big + ".lipo"], runs, restore)
            except RuntimeError:
                peer = None
        report(f"rewriting a {args.fat_mib} MiB universal file (pare --thin x86)", ours, peer, "llvm-lipo -remove")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
