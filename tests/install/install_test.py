#!/usr/bin/env python3
"""The install as packagers and users run it, checked from the outside:

- `cmake --install` into a DESTDIR stage, with `--prefix /usr`, a per-user prefix, one with
  a space and none (the configured prefix): the files that land, the entry's Exec naming
  the installed program, desktop-file-validate and `appstreamcli validate --no-net`, and
  the README's uninstall leaving the stage empty;
- the entry's install step straight onto a prefix (no DESTDIR): the scheme-handler cache it
  makes is listed for the uninstall, which leaves nothing;
- the polkit action for a user who cannot write polkit's folder: skipped with one line,
  or placed where the cache variable points.

Usage: install_test.py <build folder> <source folder>. Exit 0 passed, 1 failed, 77 skipped
(a tool is missing; under CI=true that fails)."""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile

# The end-to-end harness's helpers (Python's standard library only).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

TOOLS = ["cmake", "desktop-file-validate", "appstreamcli", "update-desktop-database", "setpriv"]
ENTRY = "share/applications/com.korvenhale.desktop.desktop"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]
POLKIT_SKIPPED = ("-- Not installing the polkit action: {} is not writable (user verification stays unavailable; "
                  "the cache variable KORVENHALE_POLKIT_ACTIONS_DIR places it)")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAILED: {what}")


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, **kwargs)


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise SystemExit(f"{name} is not in {build}/CMakeCache.txt")


def files_under(root):
    found = set()
    for folder, _, files in os.walk(root):
        found.update(os.path.relpath(os.path.join(folder, name), root) for name in files)
    return found


def readme_uninstall(build, destdir):
    """What the README's uninstall does, with the stage's folder before every path:
    remove the listed files, then the folders the install made, deepest first, when empty."""
    for listing, remove in (("install_manifest.txt", os.remove), ("install_folders.txt", rmdir_if_empty)):
        with open(os.path.join(build, listing)) as lines:
            for path in lines.read().splitlines():
                if os.path.lexists(destdir + path):
                    remove(destdir + path)


def rmdir_if_empty(path):
    if not os.listdir(path):
        os.rmdir(path)


def staged_installs(build, polkit_dir):
    configured = cache_value(build, "CMAKE_INSTALL_PREFIX")
    cases = [
        # (what, --prefix or None, Exec expected)
        ("--prefix /usr", "/usr", "/usr/bin/korvenhale %u"),
        ("a per-user prefix", "/home/someone/.local", "/home/someone/.local/bin/korvenhale %u"),
        ("a prefix with a space", "/opt/Korvenhale Apps", '"/opt/Korvenhale Apps/bin/korvenhale" %u'),
        ("the configured prefix", None, f"{configured}/bin/korvenhale %u"),
    ]
    for what, prefix, exec_line in cases:
        stage = tempfile.mkdtemp(prefix="korvenhale-stage-")
        argv = ["cmake", "--install", build] + (["--prefix", prefix] if prefix else [])
        result = run(argv, env=dict(os.environ, DESTDIR=stage))
        check(result.returncode == 0, f"{what}: {' '.join(argv)} ended with {result.returncode}: {result.stderr}")
        root = prefix or configured
        expected = {"bin/korvenhale", ENTRY, "share/metainfo/com.korvenhale.desktop.metainfo.xml"}
        expected |= {f"share/icons/hicolor/{s}x{s}/apps/com.korvenhale.desktop.png" for s in ICON_SIZES}
        installed = {os.path.relpath("/" + path, root) for path in files_under(stage)}
        expected.add(os.path.relpath(os.path.join(polkit_dir, "com.korvenhale.desktop.policy"), root))
        check(installed == expected, f"{what}: installed {sorted(installed)}, expected {sorted(expected)}")
        entry = stage + os.path.join(root, ENTRY)
        found = harness.desktop_entry_value(entry, "Exec")
        check(found == exec_line, f"{what}: Exec={found}, expected {exec_line}")
        validated = run(["desktop-file-validate", entry])
        check(validated.returncode == 0 and "error" not in validated.stdout + validated.stderr,
              f"{what}: desktop-file-validate: {validated.stdout}{validated.stderr}")
        metainfo = stage + os.path.join(root, "share/metainfo/com.korvenhale.desktop.metainfo.xml")
        validated = run(["appstreamcli", "validate", "--no-net", metainfo])
        check(validated.returncode == 0, f"{what}: appstreamcli validate: {validated.stdout}{validated.stderr}")
        readme_uninstall(build, stage)
        left = [os.path.join(folder, name) for folder, dirs, files in os.walk(stage) for name in dirs + files]
        check(left == [], f"{what}: the uninstall left {left}")
        shutil.rmtree(stage, ignore_errors=True)


def script_dir(source, files):
    """A folder everyone can read holding copies of `files` from the source tree (which may
    sit in a private folder), for a script run as another user."""
    folder = tempfile.mkdtemp(prefix="korvenhale-install-", dir="/tmp")
    os.chmod(folder, 0o755)
    for name in files:
        shutil.copy(os.path.join(source, name), folder)
        os.chmod(os.path.join(folder, os.path.basename(name)), 0o644)
    return folder


def straight_entry_install(source):
    """The entry's step without DESTDIR: its scheme-handler cache is made and listed."""
    folder = script_dir(source, ["cmake/install_entry.cmake", "data/korvenhale.desktop.in"])
    prefix = os.path.join(folder, "prefix")
    with open(os.path.join(folder, "run.cmake"), "w") as script:
        script.write(f"""set(CMAKE_INSTALL_PREFIX "{prefix}")
set(KORVENHALE_ENTRY_TEMPLATE "{folder}/korvenhale.desktop.in")
set(KORVENHALE_ENTRY_STAGE "{folder}/entry")
set(KORVENHALE_BINDIR bin)
set(KORVENHALE_DATADIR share)
include("{folder}/install_entry.cmake")
korvenhale_install_entry()
message("listed: ${{CMAKE_INSTALL_MANIFEST_FILES}}")
""")
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    result = run(["cmake", "-P", os.path.join(folder, "run.cmake")], env=env)
    applications = os.path.join(prefix, "share/applications")
    listed = f"listed: {applications}/com.korvenhale.desktop.desktop;{applications}/mimeinfo.cache"
    check(result.returncode == 0 and listed in result.stderr.splitlines(),
          f"straight install: expected {listed!r}, got ({result.returncode}) {result.stderr}")
    check(os.path.exists(os.path.join(applications, "mimeinfo.cache")), "straight install: no mimeinfo.cache")
    shutil.rmtree(folder, ignore_errors=True)


def folders_of_two_installs(source):
    """The folders list of a straight install that follows a staged one names only what the
    straight one made: the stage's folders are not this machine's, even where the same names
    exist here (/usr)."""
    folder = script_dir(source, ["cmake/install_folders.cmake"])
    listing = os.path.join(folder, "install_folders.txt")
    stage, prefix = os.path.join(folder, "stage"), os.path.join(folder, "prefix")
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    for destdir, install_prefix, made in ((stage, "/usr", "share/korvenhale-probe"), ("", prefix, "bin")):
        script = os.path.join(folder, "run.cmake")
        with open(script, "w") as text:
            text.write(f"""set(CMAKE_INSTALL_PREFIX "{install_prefix}")
set(KORVENHALE_INSTALL_DIRS "{made}")
set(KORVENHALE_FOLDERS_FILE "{listing}")
include("{folder}/install_folders.cmake")
korvenhale_note_missing_folders()
file(MAKE_DIRECTORY "$ENV{{DESTDIR}}{install_prefix}/{made}")
korvenhale_write_created_folders()
""")
        result = run(["cmake", "-P", script], env=dict(env, DESTDIR=destdir) if destdir else env)
        check(result.returncode == 0, f"folders list: cmake -P ended with {result.returncode}: {result.stderr}")
    with open(listing) as text:
        listed = text.read().splitlines()
    check(listed == [f"{prefix}/bin", prefix], f"folders list after a staged and a straight install: {listed}")
    shutil.rmtree(folder, ignore_errors=True)


def as_user(argv):
    """`argv` as an ordinary user: this one, or nobody when running as root."""
    if os.geteuid() != 0:
        return argv
    nobody = pwd.getpwnam("nobody")
    return ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups", *argv]


def polkit_for_a_user(source, polkit_dir):
    folder = script_dir(source, ["cmake/install_polkit.cmake", "data/com.korvenhale.desktop.policy"])
    chosen = os.path.join(folder, "chosen", "actions")
    os.makedirs(os.path.dirname(chosen))
    os.chmod(os.path.dirname(chosen), 0o777)
    cases = [
        # (what, KORVENHALE_POLKIT_ACTIONS_DIR, the line expected, the file expected)
        ("polkit's own folder", polkit_dir, POLKIT_SKIPPED.format(polkit_dir), None),
        ("a folder the user chose", chosen, f"-- Installing: {chosen}/com.korvenhale.desktop.policy",
         os.path.join(chosen, "com.korvenhale.desktop.policy")),
    ]
    for what, actions, line, placed in cases:
        script = os.path.join(folder, "run.cmake")
        with open(script, "w") as text:
            text.write(f"""set(CMAKE_INSTALL_PREFIX "/home/someone/.local")
set(KORVENHALE_POLICY "{folder}/com.korvenhale.desktop.policy")
set(KORVENHALE_POLKIT_ACTIONS_DIR "{actions}")
include("{folder}/install_polkit.cmake")
korvenhale_install_polkit_action()
""")
        os.chmod(script, 0o644)
        env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
        result = run(as_user(["cmake", "-P", script]), env=env, cwd="/")
        check(result.returncode == 0 and result.stdout.splitlines() == [line],
              f"{what}: expected the one line {line!r}, got ({result.returncode}) {result.stdout!r} {result.stderr!r}")
        if placed:
            check(os.path.isfile(placed), f"{what}: {placed} is missing")
    shutil.rmtree(folder, ignore_errors=True)


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        reason = f"missing tools: {', '.join(missing)}"
        if os.environ.get("CI", "").lower() in ("true", "1"):
            print(f"FAILED (CI=true, nothing may be skipped): {reason}")
            return 1
        print(f"skipped: {reason}")
        return 77
    polkit_dir = cache_value(build, "KORVENHALE_POLKIT_ACTIONS_DIR")
    staged_installs(build, polkit_dir)
    straight_entry_install(source)
    folders_of_two_installs(source)
    polkit_for_a_user(source, polkit_dir)
    print("FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
