#!/usr/bin/env python3
"""Builds and runs every benchmark of the project, each bounded in time, and prints one
table of the figures with what each is compared against and the ratio.

    python3 bench/report.py [--build build] [--quick]

What it needs beyond the build: coreutils' `shred` (shredding) and `cat` (cache read), Node.js with npm and the
npm registry once (the connector's yardstick, `npm ci` in bench/connector), and the
end-to-end harness's X tools (start-up: Xvfb, openbox, dbus-daemon, xdotool, ...). A
benchmark that cannot run is reported as such; the others still run. --quick shortens
the runs (fewer repetitions and start-ups) for a first look; the figures are noisier.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

TARGETS = ["korvenhale_e2e", "assets_bench", "blob_cache_bench", "blocking_calls_bench", "shred_bench", "watcher_bench", "handover_bench",
           "connector_bench", "connector_bench_server", "bare_webview", "memory_answer"]


class Report:
    def __init__(self):
        self.rows = []  # (benchmark, measure, ours, unit, reference name, reference value, ratio, spread)
        self.notes = []

    def add(self, bench, measure, ours, unit, ref_name=None, ref=None, ratio=None, spread=None):
        """`ratio` and `spread` (lowest, highest) when the ratio was taken run by run: its
        median, which need not be the ratio of the two medians."""
        self.rows.append((bench, measure, ours, unit, ref_name, ref, ratio, spread))

    def failed(self, bench, why):
        self.notes.append(f"{bench}: not measured ({why})")

    def print(self):
        def figure(value, unit):
            if value is None:
                return "-"
            if unit in ("1/s", "files", "threads"):
                return f"{value:,.0f} {unit}"
            return f"{value:,.2f} {unit}" if value < 100 else f"{value:,.1f} {unit}"

        def ratio(ours, ref, per_run, spread):
            if per_run is not None:
                return f"{per_run:.2f} [{spread[0]:.2f}-{spread[1]:.2f}]"
            return f"{ours / ref:.2f}" if ref else ""

        head = ("benchmark", "measure", "ours", "compared with", "theirs", "ours/theirs")
        lines = [(b, m, figure(o, u), rn or "", figure(r, u) if rn else "",
                  ratio(o, r, q, sp) if rn else "") for b, m, o, u, rn, r, q, sp in self.rows]
        widths = [max(len(row[i]) for row in [head, *lines]) for i in range(len(head))]
        rule = "  ".join("-" * w for w in widths)
        fmt = lambda row: "  ".join(c.ljust(w) if i < 2 or i == 3 else c.rjust(w)
                                    for i, (c, w) in enumerate(zip(row, widths)))
        print(fmt(head))
        print(rule)
        last = None
        for (b, *_), line in zip(self.rows, lines):
            if last is not None and b != last:
                print()
            print(fmt(line))
            last = b
        print("\nours/theirs above 1: ours takes longer or uses more, except for rates (1/s), where it "
              "means ours does more. [lowest-highest]: the ratio's spread over the runs, of which it is the "
              "median; the figures beside it are each side's median.")
        for note in self.notes:
            print(note)


def run(argv, timeout, cwd=None, env=None):
    """Runs a command, bounded in time; returns its standard output (raises on failure)."""
    started = time.monotonic()
    result = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} ended with {result.returncode}: {result.stderr.strip()[-2000:]}")
    print(f"  {os.path.basename(argv[0])} {' '.join(argv[1:2])}... {time.monotonic() - started:.0f} s",
          file=sys.stderr)
    return result.stdout


def google_benchmark(binary, timeout, flags=()):
    """Runs a Google Benchmark program; returns its results by name (the median when
    repeated), times in milliseconds."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        run([binary, f"--benchmark_out={out.name}", "--benchmark_out_format=json", *flags], timeout)
        data = json.load(open(out.name))
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    results = {}
    for entry in data["benchmarks"]:
        if entry.get("error_occurred"):
            raise RuntimeError(f"{entry['name']}: {entry.get('error_message')}")
        if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") != "median":
            continue
        # Plain names: "BM_Write1MiB/100", not "BM_Write1MiB/100/real_time".
        name = re.sub(r"/(real_time|manual_time|iterations:\d+|repeats:\d+|min_time:[^/]*)", "",
                      entry.get("run_name", entry["name"]))
        entry["ms"] = entry["real_time"] * scale[entry["time_unit"]]
        results[name] = entry
    return results


def bench_assets(report, build, quick):
    r = google_benchmark(f"{build}/bench/assets_bench", 120, ["--benchmark_repetitions=3" if quick else
                                                              "--benchmark_repetitions=5"])
    us = lambda name: r[name]["ms"] * 1000
    report.add("assets", "serve the 1 MB script: table lookup, chunked decode", us("BM_FindAsset"), "us",
               "one-shot brotli decode", us("BM_OneShotDecode"))
    report.add("assets", "the same through the asset protocol (headers, CSP)", us("BM_ServeAsset"), "us",
               "one-shot brotli decode", us("BM_OneShotDecode"))
    report.add("assets", "one-shot brotli decode", us("BM_OneShotDecode"), "us", "memcpy of 1 MB", us("BM_MemoryCopy"))


def bench_blob_cache(report, build, quick):
    r = google_benchmark(f"{build}/bench/blob_cache_bench", 300, [] if quick else ["--benchmark_repetitions=3"])
    floor = r["BM_FloorWriteFsyncRenameFlush1MiB"]["ms"]
    for files in (100, 1000, 10000, 50000):
        report.add("attachment cache", f"write 1 MiB, {files:,} files cached", r[f"BM_Write1MiB/{files}"]["ms"], "ms",
                   "write+fsync+rename+folder flush", floor)
    for files in (100, 1000, 10000, 50000):
        per_file = lambda name: r[f"{name}/{files}"]["ms"] * 1e6 / files
        report.add("attachment cache", f"  listing per cached file, {files:,} files", per_file("BM_ListCacheEntries"), "ns",
                   "the earlier listing", per_file("BM_ListCacheEntriesEarlier"))
    report.add("attachment cache", "read 1 MiB and touch", r["BM_ReadAndTouch1MiB"]["ms"], "ms")
    read = r["BM_CacheRead256MiB"]["ms"]
    report.add("attachment cache", "read 256 MiB (mapped) and touch", read, "ms", "read() into a 128 KiB buffer (cat)",
               r["BM_CatRead256MiB"]["ms"])
    report.add("attachment cache", "read 256 MiB (mapped) and touch", read, "ms", "read() into a buffer of its size",
               r["BM_BufferOfItsSize256MiB"]["ms"])


def bench_cache_read(report, build, quick):
    # run.py prints one JSON line per run: each side's figures, taken side by side.
    runs = 3 if quick else 5
    out = run([sys.executable, os.path.join(HERE, "cache_read", "run.py"), "--build", build, "--runs", str(runs)],
              180 * runs)
    rows = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    if len(rows) != runs:
        raise RuntimeError("cache_read/run.py printed no figures:\n" + out[-2000:])
    median = lambda key: statistics.median(r[key] for r in rows)
    per_run = lambda ours, theirs: [r[ours] / r[theirs] for r in rows]
    ratios = per_run("readMs", "memoryReadMs")
    report.add("cache read", f"256 MiB read by the page (median of {runs})", median("readMs"), "ms",
               "the same bytes from memory, same scheme", median("memoryReadMs"), statistics.median(ratios),
               (min(ratios), max(ratios)))
    ratios = per_run("loopMaxMs", "catMs")
    report.add("cache read", "  longest hold of the main loop meanwhile", median("loopMaxMs"), "ms",
               "cat of the file to /dev/null", median("catMs"), statistics.median(ratios), (min(ratios), max(ratios)))
    report.add("cache read", "  the same in-memory answer's longest hold", median("memoryLoopMaxMs"), "ms")
    report.add("cache read", "  another call's longest wait meanwhile", median("probeMaxMs"), "ms")


def bench_shred(report, build, quick):
    if not shutil.which("shred"):
        raise RuntimeError("coreutils shred not found")
    r = google_benchmark(f"{build}/bench/shred_bench", 300,
                         ["--benchmark_repetitions=3" if quick else "--benchmark_repetitions=5"])
    for mib in (1, 25):
        size = mib * 1024 * 1024
        ours = r[f"BM_ShredAndDelete/{size}"]["ms"]
        report.add("shredding", f"shred and delete {mib} MiB", ours, "ms", "shred -n 0 -z -u",
                   r[f"BM_CoreutilsShred/{size}"]["ms"])
        report.add("shredding", f"shred and delete {mib} MiB", ours, "ms", "write+fsync", r[f"BM_WriteFsync/{size}"]["ms"])
    report.add("shredding", "shred and delete a 50 GiB sparse file holding 2 MiB", r["BM_ShredSparse50GiB"]["ms"], "ms",
               "a dense 2 MiB file", r[f"BM_ShredAndDelete/{2 * 1024 * 1024}"]["ms"])
    report.add("shredding", "start and end a program (in each shred run)", r["BM_ProcessStart"]["ms"], "ms")


def bench_watcher(report, build, quick):
    r = google_benchmark(f"{build}/bench/watcher_bench", 240)
    report.add("watcher", "file created until reported to main", r["CreationToMainWindow"]["ms"], "ms",
               "its 0.9 s settling wait", 900.0)
    drop = r["ThousandFilesDropped/1000"]
    report.add("watcher", "1,000 files moved in until all reported", drop["ms"], "ms", "its 0.9 s settling wait",
               900.0)
    report.add("watcher", "  files reported", drop["reported"], "files")
    report.add("watcher", "  files reported twice", drop["duplicates"], "files")
    report.add("watcher", "  check threads alive at once, at peak", drop["peak_check_threads"], "threads")
    report.add("watcher", "  peak resident set of the process", drop["peak_rss_KiB"] / 1024, "MiB")


def bench_handover(report, build, quick):
    binary = f"{build}/bench/single_instance/handover_bench"
    r = google_benchmark(binary, 120, ["--benchmark_repetitions=3" if quick else "--benchmark_repetitions=5"])
    report.add("single instance", "further launch: start, hand over, exit 0", r["SecondLaunchHandOver"]["ms"], "ms",
               "a process that only starts and ends", r["ProcessStartAndEndOnly"]["ms"])


def bench_connector(report, build, quick):
    # run.sh puts each server in a process of its own, serving on one thread pinned to a
    # core of its own, and the client in a third on further cores; round trips on one
    # connection go to both in turn, the loads (1 and 64 connections, 1 and 32 requests in
    # flight) are measured one server at a time. It prints, per request size, each
    # figure's ratio run by run (median, lowest, highest) and each server's median.
    out = run(["bash", os.path.join(HERE, "connector", "run.sh"), build, "1" if quick else "3", "3" if quick else "5"],
              1200)
    size = None
    for line in out.splitlines():
        heading = re.match(r"(\d+)-byte requests$", line.strip())
        if heading:
            size = heading.group(1)
            continue
        match = re.match(r"(\S.*?)\s+([\d.]+) \[\s*([\d.]+) -\s*([\d.]+)\]\s+([\d.]+)\s+([\d.]+)$", line)
        if not match or size is None:
            continue
        name, ours, ws = match.group(1).strip(), float(match.group(5)), float(match.group(6))
        ratio, spread = float(match.group(2)), (float(match.group(3)), float(match.group(4)))
        unit = "1/s" if name.startswith("messages/s") else "us"
        name = name.replace("CPU us/message", "server CPU per message").replace("messages/s, ", "messages, ")
        report.add("connector", f"{size} B: {name}", ours, unit, "ws server, same work (Node, 1 thread)", ws,
                   ratio, spread)


def bench_startup(report, build, quick):
    runs = "3" if quick else "10"
    out = run([sys.executable, os.path.join(HERE, "startup", "compare.py"), "--korvenhale", f"{build}/korvenhale-e2e",
               "--bare", f"{build}/bench/bare_webview", "--runs", runs], 600)
    # compare.py prints, per figure, a heading line and then each program's median first.
    rows = {"korvenhale": [], "bare": []}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] in rows and re.match(r"[\d.]+$", parts[1]):
            rows[parts[0]].append(float(parts[1]))
    if len(rows["korvenhale"]) != 3 or len(rows["bare"]) != 3:
        raise RuntimeError("compare.py printed no medians:\n" + out[-2000:])
    labels = [("start to the page's first script", "ms"), ("idle: resident set of the UI process", "MiB"),
              ("idle: PSS of all its processes", "MiB")]
    for i, (label, unit) in enumerate(labels):
        report.add("start-up", f"{label} (median of {runs})", rows["korvenhale"][i], unit, "bare GTK+WebKit window",
                   rows["bare"][i])


def bench_blocking_calls(report, build, quick):
    r = google_benchmark(f"{build}/bench/blocking_calls_bench", 120, ["--benchmark_repetitions=5"])
    report.add("blocking calls", "shell loop: an answer after 600 blocking calls", r["BM_AnswerWhileBlockingCallsStart/600"]["ms"],
               "ms", "after none", r["BM_AnswerWhileBlockingCallsStart/0"]["ms"])
    runs = "2" if quick else "5"
    medians = {}
    for scenario in ("load.blocking_calls", "load.inline_calls"):
        out = run([sys.executable, os.path.join(HERE, "bridge_load", "run.py"), "--binary", f"{build}/korvenhale-e2e",
                   "--runs", runs, "--scenario", scenario], 600)
        found = re.search(r"^median firstMs: ([\d.]+)$", out, re.M)
        if not found:
            raise RuntimeError("bridge_load/run.py printed no median:\n" + out[-2000:])
        medians[scenario] = float(found.group(1))
    report.add("blocking calls", f"web view: first answer after 600 blocking calls (median of {runs})",
               medians["load.blocking_calls"], "ms", "after 600 calls that need no thread", medians["load.inline_calls"])


BENCHES = [
    ("assets", bench_assets),
    ("blocking calls", bench_blocking_calls),
    ("attachment cache", bench_blob_cache),
    ("cache read", bench_cache_read),
    ("shredding", bench_shred),
    ("watcher", bench_watcher),
    ("single instance", bench_handover),
    ("connector", bench_connector),
    ("start-up", bench_startup),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--quick", action="store_true", help="shorter runs, noisier figures")
    parser.add_argument("--only", action="append", help="run only this benchmark (by its name in the table)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    print("building...", file=sys.stderr)
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], 300)
    run(["cmake", "--build", build, "--target", *TARGETS], 1800)

    report = Report()
    started = time.monotonic()
    for name, bench in BENCHES:
        if args.only and name not in args.only:
            continue
        print(f"{name}...", file=sys.stderr)
        try:
            bench(report, build, args.quick)
        except (RuntimeError, OSError, KeyError, subprocess.TimeoutExpired) as error:
            report.failed(name, f"{type(error).__name__}: {error}")
    print(f"\nKorvenhale benchmarks, {os.cpu_count()} CPUs, {time.strftime('%Y-%m-%d')}, "
          f"build {build} ({time.monotonic() - started:.0f} s)\n")
    report.print()
    return 1 if report.notes else 0


if __name__ == "__main__":
    sys.exit(main())
