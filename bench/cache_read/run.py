#!/usr/bin/env python3
"""A cached attachment of 256 MiB read by the page, side by side in one run with reading
the same file with `cat` to /dev/null and with the same bytes answered from memory by the
same scheme code (memory_answer).

Each run, in turn: `cat` of the file; the test build (build/korvenhale-e2e) started on the
end-to-end harness's private display with the file already in its cache, its page's
scenario load.cache_read (tests/e2e/web/assets/e2e/load.js) timing `blob_cache_read` until
the page holds the bytes, while other calls (take_send_links) go on one after the other;
then bench/memory_answer, whose page fetches the same number of bytes from memory. Both
programs run with KORVENHALE_LOOP_GAPS=1 (tests/e2e/program/loop_gaps.cpp) and the longest
time their main loop was held while the page read is taken from what they say. The file
is read from the page cache each time (it was just written and read): the figures
compare the work above the disk, not the disk.

Prints one JSON line per run and, per figure, the median with the lowest and highest.

    python3 bench/cache_read/run.py --build build --runs 5
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

BLOB_ID = "cafe0000-0000-4000-8000-000000000256"
SIZE = 256 << 20
IDENTIFIER = "com.korvenhale.desktop"


def cat_ms(path):
    started = time.monotonic()
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
    return (time.monotonic() - started) * 1000


def longest_gap(stderr, since, until):
    """The longest hold of the main loop that began between `since` and `until` (seconds
    on the monotonic clock, which the program's report uses too, in milliseconds)."""
    longest = 0.0
    for match in re.finditer(r"^loop gap: ([\d.]+) ([\d.]+)$", stderr, re.M):
        start, length = float(match.group(1)) / 1000, float(match.group(2))
        if since <= start <= until:
            longest = max(longest, length)
    return longest


def page_run(session, window, start):
    """Starts the page's read with `start()`; returns its figures and the longest hold."""
    since = time.monotonic()
    start()
    title = session.wait_for(lambda: (t := session.page_title(window) or "").startswith("bench:") and t, 120,
                             "the benchmark's figures")
    until = time.monotonic()
    figures = json.loads(title[len("bench:"):])
    if figures["bytes"] != SIZE:
        raise RuntimeError(f"the page got {figures['bytes']} bytes, not {SIZE}")
    figures["loopMaxMs"] = round(longest_gap(session.program_stderr(), since, until), 1)
    return figures


def program_run(binary, artifacts, content):
    with harness.Session(binary, artifacts) as session:
        env = session.env()
        blobs = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER, "blobs")
        os.makedirs(blobs, mode=0o700)
        path = os.path.join(blobs, BLOB_ID + ".enc")
        with open(path, "wb") as out:
            out.write(content)
        cat = cat_ms(path)  # the same file, now, from where the program will read it
        session.launch({"KORVENHALE_LOOP_GAPS": "1"})
        window = session.wait_for_window("Korvenhale")
        session.wait_for_page(window)

        def start():
            session.type_text("load.cache_read")
            session.key("Return")
        figures = page_run(session, window, start)
        figures["catMs"] = round(cat, 1)
        return figures


def memory_run(binary, artifacts):
    with harness.Session(binary, artifacts) as session:
        session.launch({"KORVENHALE_LOOP_GAPS": "1"})
        window = session.wait_for_window("Korvenhale")
        session.wait_for(lambda: session.page_title(window) == "ready", 20, 'the page title "ready"')

        def start():
            session.activate(window)
            session.key("Return")
        return page_run(session, window, start)


def spread(values):
    return f"{statistics.median(values):.1f} [{min(values):.1f}-{max(values):.1f}]"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    program = os.path.join(args.build, "korvenhale-e2e")
    memory = os.path.join(args.build, "bench", "memory_answer")
    content = os.urandom(SIZE)
    rows = []
    with tempfile.TemporaryDirectory() as artifacts:
        for i in range(args.runs):
            ours = program_run(program, os.path.join(artifacts, f"program{i}"), content)
            mem = memory_run(memory, os.path.join(artifacts, f"memory{i}"))
            row = {"catMs": ours["catMs"], "readMs": ours["readMs"], "loopMaxMs": ours["loopMaxMs"],
                   "probeMaxMs": ours["probeMaxMs"], "memoryReadMs": mem["readMs"],
                   "memoryLoopMaxMs": mem["loopMaxMs"]}
            row["readPerMemory"] = round(row["readMs"] / row["memoryReadMs"], 2)
            row["loopPerCat"] = round(row["loopMaxMs"] / row["catMs"], 2)
            print(json.dumps(row), flush=True)
            rows.append(row)
    for key in rows[0]:
        print(f"{key}: {spread([r[key] for r in rows])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
