#!/usr/bin/env python3
"""The install as packagers and users run it, checked from the outside:

- `cmake --install` into a DESTDIR stage, with `--prefix /usr`, a per-user prefix, one with
  a space and none (the configured prefix): the files that land, the program stripped, the
  entry's Exec naming the installed program, desktop-file-validate and `appstreamcli
  validate --no-net`, and the installed uninstaller, run on the stage, leaving it empty;
- real installs straight into a per-user prefix in a home of their own (as root, with
  polkit's folder swapped for a private one in a mount namespace of their own): the handler
  cache names the program; the uninstaller leaves the home as it was, after one install,
  after two, after an install elsewhere from the same build in between, and where folders,
  another program's entry and a handler cache were there before;
- no install here rewrites the build folder's install manifest;
- the polkit action for a user who cannot write polkit's folder: skipped with one line,
  or placed where the cache variable points.

Usage: install_test.py <build folder> <source folder>. Exit 0 passed, 1 failed, 77 skipped
(a tool is missing; under CI=true that fails)."""

import hashlib
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile

# The end-to-end harness's helpers (Python's standard library only).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from private_install import install  # noqa: E402

TOOLS = ["cmake", "desktop-file-validate", "appstreamcli", "update-desktop-database", "setpriv", "readelf"]
ENTRY = "share/applications/com.korvenhale.desktop.desktop"
UNINSTALLER = "share/korvenhale/uninstall.sh"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]
POLKIT_SKIPPED = ("-- Not installing the polkit action: {} is not writable (user verification stays unavailable; "
                  "the cache variable KORVENHALE_POLKIT_ACTIONS_DIR places it)")
HANDLER = "x-scheme-handler/korvenhale=com.korvenhale.desktop.desktop;"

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


def uninstall(prefix, destdir=None, wrapper=()):
    """The README's uninstall: the uninstaller the install put beside the program."""
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    if destdir is not None:
        env["DESTDIR"] = destdir
    return run([*wrapper, "sh", (destdir or "") + os.path.join(prefix, UNINSTALLER)], env=env)


def stripped(program):
    """Whether the program carries neither debug information nor a symbol table."""
    sections = run(["readelf", "-S", "--wide", program]).stdout
    return ".debug_info" not in sections and ".symtab" not in sections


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
        result = install(build, prefix, destdir=stage)
        check(result.returncode == 0, f"{what}: the install ended with {result.returncode}: {result.stderr}")
        root = prefix or configured
        expected = {"bin/korvenhale", ENTRY, "share/metainfo/com.korvenhale.desktop.metainfo.xml", UNINSTALLER}
        expected |= {f"share/icons/hicolor/{s}x{s}/apps/com.korvenhale.desktop.png" for s in ICON_SIZES}
        installed = {os.path.relpath("/" + path, root) for path in files_under(stage)}
        expected.add(os.path.relpath(os.path.join(polkit_dir, "com.korvenhale.desktop.policy"), root))
        check(installed == expected, f"{what}: installed {sorted(installed)}, expected {sorted(expected)}")
        program = stage + os.path.join(root, "bin/korvenhale")
        check(os.path.isfile(program) and stripped(program), f"{what}: {program} is not stripped")
        entry = stage + os.path.join(root, ENTRY)
        found = harness.desktop_entry_value(entry, "Exec")
        check(found == exec_line, f"{what}: Exec={found}, expected {exec_line}")
        validated = run(["desktop-file-validate", entry])
        check(validated.returncode == 0 and "error" not in validated.stdout + validated.stderr,
              f"{what}: desktop-file-validate: {validated.stdout}{validated.stderr}")
        metainfo = stage + os.path.join(root, "share/metainfo/com.korvenhale.desktop.metainfo.xml")
        validated = run(["appstreamcli", "validate", "--no-net", metainfo])
        check(validated.returncode == 0, f"{what}: appstreamcli validate: {validated.stdout}{validated.stderr}")
        removed = uninstall(root, destdir=stage)
        check(removed.returncode == 0 and removed.stdout + removed.stderr == "",
              f"{what}: the uninstaller ended with {removed.returncode}: {removed.stdout}{removed.stderr}")
        left = [os.path.join(folder, name) for folder, dirs, files in os.walk(stage) for name in dirs + files]
        check(left == [], f"{what}: the uninstall left {left}")
        shutil.rmtree(stage, ignore_errors=True)


def snapshot(root):
    """Every path under `root` with its type, mode and content (or link target)."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                what = "link " + os.readlink(path)
            elif stat.S_ISDIR(info.st_mode):
                what = "folder"
            else:
                with open(path, "rb") as content:
                    what = hashlib.sha256(content.read()).hexdigest()
            found[os.path.relpath(path, root)] = (stat.S_IMODE(info.st_mode), what)
    return found


def other_program(home):
    """A home where folders, another program's entry and its handler cache were there before."""
    applications = os.path.join(home, ".local/share/applications")
    os.makedirs(applications)
    os.makedirs(os.path.join(home, ".local/bin"))
    with open(os.path.join(applications, "org.example.Other.desktop"), "w") as entry:
        entry.write("[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\n"
                    "MimeType=x-scheme-handler/other;\n")
    run(["update-desktop-database", applications]).check_returncode()


def older_file(prefix):
    """What an earlier version installed and this one does not: a file its uninstaller lists."""
    path = os.path.join(prefix, "share/korvenhale/dropped-since")
    with open(path, "w") as dropped:
        dropped.write("installed by an earlier version\n")
    with open(os.path.join(prefix, UNINSTALLER), "a") as uninstaller:
        uninstaller.write(f"remove_file '{path}'\n")


def other_icon(home):
    """Another program's icon, put beside the program's after it was installed; the paths
    that must stay, relative to the home."""
    icon = ".local/share/icons/hicolor/48x48/apps/org.example.Other.png"
    with open(os.path.join(home, icon), "wb") as image:
        image.write(b"\x89PNG\r\n\x1a\n")
    return [icon, *(os.path.relpath(folder, home) for folder in parents(os.path.join(home, icon), home))]


def parents(path, top):
    """The folders between `top` and `path`."""
    folder = os.path.dirname(path)
    while folder != top:
        yield folder
        folder = os.path.dirname(folder)


class PolkitFolder:
    """As root, installs would write polkit's own folder: each command runs in a mount
    namespace of its own where that folder is a private one, kept across commands."""

    def __init__(self, polkit_dir, work):
        self.polkit_dir = polkit_dir
        self.private = None
        self.wrapper = ()
        if os.geteuid() == 0:
            self.private = os.path.join(work, "polkit-actions")
            os.makedirs(self.private)
            self.wrapper = ("unshare", "--mount", "--propagation", "private", "sh", "-c",
                            'mount --bind "$0" "$1" && shift && exec "$@"', self.private, polkit_dir)

    def files(self):
        return sorted(os.listdir(self.private)) if self.private else []


def real_installs(build, polkit_dir):
    scenarios = [
        # (what, what the home holds before, what runs between the first install and the uninstall)
        ("one install into a fresh home", None, []),
        ("two installs", None, ["again"]),
        ("an install over one that put in place a file it does not", None, ["older", "again"]),
        ("an install elsewhere in between", None, ["elsewhere"]),
        ("another program's icon in a folder the install made", None, ["icon"]),
        ("folders, another entry and a cache there before, two installs", other_program, ["again"]),
    ]
    for what, before, between in scenarios:
        work = tempfile.mkdtemp(prefix="korvenhale-home-")
        try:
            real_install(build, polkit_dir, what, work, before, between)
        finally:
            shutil.rmtree(work, ignore_errors=True)


def real_install(build, polkit_dir, what, work, before, between):
    home = os.path.join(work, "home")
    os.makedirs(home, mode=0o700)
    if before:
        before(home)
    polkit = PolkitFolder(polkit_dir, work)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env["HOME"] = home
    prefix = os.path.join(home, ".local")
    as_before = snapshot(home)
    kept = []
    steps = [("first", prefix)] + [(step, os.path.join(work, "elsewhere") if step == "elsewhere" else prefix)
                                    for step in between]
    for step, where in steps:
        if step == "older":
            older_file(prefix)
            continue
        if step == "icon":
            kept = other_icon(home)
            continue
        result = install(build, where, env=env, wrapper=polkit.wrapper)
        check(result.returncode == 0, f"{what}: the {step} install ended with {result.returncode}: {result.stderr}")
    applications = os.path.join(prefix, "share/applications")
    with open(os.path.join(applications, "mimeinfo.cache")) as cache:
        check(HANDLER in cache.read().splitlines(), f"{what}: the handler cache does not name the program")
    check(os.path.isfile(os.path.join(prefix, "bin/korvenhale")), f"{what}: the program is not installed")
    policy = ["com.korvenhale.desktop.policy"] if polkit.private else []
    check(polkit.files() == policy, f"{what}: polkit's folder holds {polkit.files()}")

    removed = uninstall(prefix, wrapper=polkit.wrapper)
    check(removed.returncode == 0 and removed.stdout + removed.stderr == "",
          f"{what}: the uninstaller ended with {removed.returncode}: {removed.stdout}{removed.stderr}")
    after = snapshot(home)
    check(all(path in after for path in kept), f"{what}: the uninstall removed another program's {kept}")
    after = {path: value for path, value in after.items() if path not in kept}
    left = sorted(set(after) - set(as_before))
    gone = sorted(set(as_before) - set(after))
    changed = sorted(path for path in set(after) & set(as_before) if after[path] != as_before[path])
    check(not left and not gone and not changed,
          f"{what}: the uninstall left {left}, removed {gone} and changed {changed} of what was there before")
    check(polkit.files() == [], f"{what}: the uninstall left {polkit.files()} in polkit's folder")


def manifests(build):
    """The build folder's install manifests, as they are."""
    found = {}
    for name in os.listdir(build):
        if name.startswith("install_manifest"):
            with open(os.path.join(build, name), "rb") as text:
                found[name] = text.read()
    return found


def script_dir(source, files):
    """A folder everyone can read holding copies of `files` from the source tree (which may
    sit in a private folder), for a script run as another user."""
    folder = tempfile.mkdtemp(prefix="korvenhale-install-", dir="/tmp")
    os.chmod(folder, 0o755)
    for name in files:
        shutil.copy(os.path.join(source, name), folder)
        os.chmod(os.path.join(folder, os.path.basename(name)), 0o644)
    return folder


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
        return harness.cannot_run(f"missing tools: {', '.join(missing)}")
    polkit_dir = cache_value(build, "KORVENHALE_POLKIT_ACTIONS_DIR")
    if os.geteuid() == 0 and shutil.which("unshare") is None:
        return harness.cannot_run("unshare not found (util-linux): as root, the real installs run in a mount "
                                  "namespace of their own")
    if os.geteuid() == 0 and not os.path.isdir(polkit_dir):
        return harness.cannot_run(f"{polkit_dir} is missing (polkitd): as root, the real installs put a "
                                  "private folder in its place")
    build_manifests = manifests(build)
    staged_installs(build, polkit_dir)
    real_installs(build, polkit_dir)
    check(manifests(build) == build_manifests, f"the install manifests of {build} changed")
    polkit_for_a_user(source, polkit_dir)
    print("FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
