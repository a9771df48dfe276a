#!/usr/bin/env python3
"""How soon the bridge answers while a page has many blocking calls starting.

Runs the test build (build/korvenhale-e2e) on the end-to-end harness's private display,
with the updater's requests sent through a proxy on 127.0.0.1 that accepts connections
and never answers (HTTPS_PROXY), so that every update check blocks a thread of the
blocking pool. The page's scenario load.blocking_calls (tests/e2e/web/assets/e2e/load.js)
starts 600 checks at once and times calls that need no blocking thread (take_send_links),
one after the other. Prints one JSON line per run and the medians. With --scenario load.inline_calls the 600
calls are take_send_links instead, which need no thread: the floor that the web view's
queue and the main loop set by themselves.

    python3 bench/bridge_load/run.py --binary build/korvenhale-e2e --runs 5
"""

import argparse
import json
import os
import socket
import statistics
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402


def silent_proxy():
    """A listener that takes every connection and never sends a byte; returns its port."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    held = []

    def accept():
        while True:
            connection, _ = listener.accept()
            held.append(connection)

    threading.Thread(target=accept, daemon=True).start()
    return listener.getsockname()[1]


def one_run(binary, artifacts, port, scenario):
    with harness.Session(binary, artifacts) as session:
        session.launch({"HTTPS_PROXY": f"http://127.0.0.1:{port}", "https_proxy": f"http://127.0.0.1:{port}"})
        window = session.wait_for_window("Korvenhale")
        session.wait_for_page(window)
        session.type_text(scenario)
        session.key("Return")
        title = session.wait_for(lambda: (t := session.page_title(window) or "").startswith("bench:") and t, 120,
                                 "the benchmark's figures")
        return json.loads(title[len("bench:"):])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--scenario", default="load.blocking_calls",
                        help="load.blocking_calls, or load.inline_calls (the same without blocking calls)")
    args = parser.parse_args()
    port = silent_proxy()
    runs = []
    with tempfile.TemporaryDirectory() as artifacts:
        for i in range(args.runs):
            figures = one_run(args.binary, os.path.join(artifacts, str(i)), port, args.scenario)
            print(json.dumps(figures), flush=True)
            runs.append(figures)
    for key in ("startedMs", "firstMs", "medianMs", "maxMs", "totalProbeMs"):
        print(f"median {key}: {statistics.median(r[key] for r in runs)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
