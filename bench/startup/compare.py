#!/usr/bin/env python3
"""Start-up time and idle memory of the program against a bare GTK + WebKitGTK window
(bench/bare_webview), each run N times on a private Xvfb with openbox and a session bus.
The program is its end-to-end tests' build, build/korvenhale-e2e: the product's code with
the test front end and the page-title property. The bare window shows the same page with
the same resources (the same bytes, from the test front end's folder), so the ratio is
the program's own cost.

- start-up: from just before the process starts to the main page's view having mounted
  (the test front end's scenario runner then marks the page "e2e:ready": the test build
  publishes the page title as _KORVENHALE_PAGE_TITLE, the bare window takes it as its
  own title); both read with xprop, polled every few milliseconds.
- idle memory, IDLE_S seconds after that: the resident set of the UI process, and the
  proportional set (PSS) of the UI process with all its helpers (WebKit's web and network
  processes), which counts shared pages once.

Prints medians and the ratios program / bare. Usage:
  python3 bench/startup/compare.py --korvenhale build/korvenhale-e2e --bare build/bench/bare_webview [--runs 10]
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
import harness  # noqa: E402

IDLE_S = 3.0
POLL_S = 0.003


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def kib(path, key):
    try:
        with open(path) as text:
            for line in text:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory(pid):
    tree = descendants(pid)
    return {
        "ui_rss_mib": kib(f"/proc/{pid}/status", "VmRSS") / 1024,
        "total_pss_mib": sum(kib(f"/proc/{p}/smaps_rollup", "Pss") for p in tree) / 1024,
        "processes": len(tree),
    }


def xprop_value(session, window, name):
    result = session.run(["xprop", "-id", str(window), "-notype", name], check=False)
    text = result.stdout.strip()
    if " = " not in text:
        return None
    return harness.unescape_xprop(text.split(" = ", 1)[1].strip().strip('"'))


def one_run(session, argv, window_name, marker, target, extra_env):
    home = tempfile.mkdtemp(prefix="bench-home-", dir=session.root)
    env = session.env()
    for key, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime")):
        env[key] = harness.private_dir(os.path.join(home, sub))
    env.update(extra_env)
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True, cwd=env["HOME"])
    try:
        window = None
        deadline = start + 60
        while True:
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError(f"{argv[0]} never reached its first script")
            if window is None:
                found = session.search(["--onlyvisible", "--pid", str(process.pid), "--name", f"^{window_name}$"])
                window = found[0] if found else None
            if window is not None and xprop_value(session, window, marker) == target:
                elapsed = time.monotonic() - start
                break
            time.sleep(POLL_S)
        time.sleep(IDLE_S)
        figures = memory(process.pid)
        figures["startup_ms"] = elapsed * 1000
        return figures
    finally:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korvenhale", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    if harness.missing_tools():
        print("missing tools:", ", ".join(harness.missing_tools()))
        return 1

    subjects = {
        "korvenhale": ([os.path.abspath(args.korvenhale)], "Korvenhale", harness.PAGE_TITLE, "e2e:ready"),
        "bare": ([os.path.abspath(args.bare)], "(bare|Korvenhale|e2e:ready)", "WM_NAME", "e2e:ready"),
    }
    results = {name: [] for name in subjects}
    with harness.Session(args.korvenhale, tempfile.mkdtemp(prefix="bench-art-")) as session:
        for run in range(args.runs):
            # Alternate, so that both see the same machine state on average.
            for name, (argv, window_name, marker, target) in subjects.items():
                extra = {"KORVENHALE_CONNECTOR_PORT": str(harness.free_port())}
                figures = one_run(session, argv, window_name, marker, target, extra)
                results[name].append(figures)
                print(f"run {run + 1} {name}: {figures['startup_ms']:.0f} ms, ui rss {figures['ui_rss_mib']:.1f} MiB, "
                      f"total pss {figures['total_pss_mib']:.1f} MiB ({figures['processes']} processes)", flush=True)

    keys = (("startup_ms", "start-up ms", "{:.0f}"), ("ui_rss_mib", "UI RSS MiB", "{:.1f}"),
            ("total_pss_mib", "total PSS MiB", "{:.1f}"))

    def spread(values, form):
        values = sorted(values)
        quartiles = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
        return (f"{form.format(statistics.median(values))} (IQR {form.format(quartiles[0])}-"
                f"{form.format(quartiles[2])}, range {form.format(values[0])}-{form.format(values[-1])})")

    print(f"\nmedians over {args.runs} runs, with interquartile range and range")
    for key, title, form in keys:
        print(f"{title}:")
        for name in subjects:
            print(f"  {name:12}{spread([r[key] for r in results[name]], form)}")
        # Each run of the program against the bare run next to it, so that slow and fast
        # moments of the machine cancel out.
        ratios = [k[key] / b[key] for k, b in zip(results["korvenhale"], results["bare"])]
        print(f"  {'ratio':12}{spread(ratios, '{:.2f}')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
