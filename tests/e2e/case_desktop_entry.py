"""The product as a packager installs it, opened through the desktop's own tools under a
bare window manager: staged with `cmake --install` and moved into a private prefix, its
entry registered in private XDG folders (update-desktop-database, a mimeapps.list),
`xdg-open 'korvenhale://...'` starts the installed program with the link; while it runs,
a further `xdg-open`, and `gtk-launch` with the entry's id, raise its hidden main window
and leave no second process. Each xdg-open's start-up id (DESKTOP_STARTUP_ID) is
completed, the second one by the running instance it handed over to: the "remove" message
appears on the root window. The window's class is the entry's StartupWMClass."""

import os
import queue
import re
import subprocess
import sys
import threading

import harness

# The install with a manifest of its own, never the build folder's (tests/install).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "install"))
import private_install  # noqa: E402

PRODUCT = True
TOOLS = ("xdg-open", "update-desktop-database", "cmake", "gtk-launch")

ENTRY = "com.korvenhale.desktop.desktop"
# The images of icons/icon.ico.
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]
FIRST_LINK = "korvenhale://send/first#key=a"
SECOND_LINK = "korvenhale://send/second#key=b"
THIRD_LINK = "korvenhale://send/third#key=c"
# The start-up ids a launcher would give the first and the second launch.
FIRST_ID = "launcher-4242-host-korvenhale-0_TIME12345"
SECOND_ID = "launcher-4242-host-korvenhale-1_TIME12399"


def install(session, prefix):
    """Stages the install under DESTDIR and moves it into place, as a package would be."""
    build = os.path.dirname(session.builds["product"])
    stage = os.path.join(session.root, "stage")
    result = private_install.install(build, prefix, destdir=stage)
    assert result.returncode == 0, f"cmake --install failed ({result.returncode}): {result.stderr}"
    os.rename(stage + prefix, prefix)


def register(session, prefix):
    """The installed entry as the korvenhale:// handler for this session only."""
    applications = os.path.join(prefix, "share", "applications")
    session.run(["update-desktop-database", applications])
    with open(os.path.join(session.env()["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as mimeapps:
        mimeapps.write(f"[Default Applications]\nx-scheme-handler/korvenhale={ENTRY}\n")


def desktop_env(session, prefix, extra=None):
    env = session.env()
    env["XDG_DATA_DIRS"] = os.path.join(prefix, "share")
    env.update(extra or {})
    return env


def processes_of(program):
    """The ids of the processes that run `program`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == program:
                found.append(int(pid))
        except OSError:
            continue
    return found


def command_line(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as text:
        return [part.decode() for part in text.read().split(b"\0")[:-1]]


class StartupMessages:
    """The root window's start-up messages, read by build/startup-messages
    (program/startup_messages.cpp)."""

    def __init__(self, session):
        watcher = os.path.join(os.path.dirname(session.builds["product"]), "startup-messages")
        self.process = session._spawn("startup-messages", [watcher], env=session.env(), stdout=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.seen = []
        session.wait_for(lambda: self.next_line(0.5) == "watching", 10, "the start-up message watcher")

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.decode("utf-8", errors="replace").rstrip("\n"))

    def next_line(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        self.seen.append(line)
        return line

    def wait_for_remove(self, session, startup_id):
        """Waits for the message that completes the launch `startup_id`."""
        remove = f'remove: ID="{startup_id}"'
        session.wait_for(lambda: self.next_line(0.5) == remove, 10, f"{remove!r} on the root window (seen: {self.seen})")


def run(session):
    prefix = os.path.join(session.root, "prefix")
    program = os.path.join(prefix, "bin", "korvenhale")
    entry = os.path.join(prefix, "share", "applications", ENTRY)
    with session.step("install into a private prefix and register the entry"):
        install(session, prefix)
        found = harness.desktop_entry_value(entry, "Exec")
        assert found == f"{program} %u", f"Exec={found}"
        register(session, prefix)

    with session.step("xdg-open of a link starts the installed program with the link and completes its start-up id"):
        messages = StartupMessages(session)
        session.program = session._spawn("xdg-open", ["xdg-open", FIRST_LINK],
                                         env=desktop_env(session, prefix, {"DESKTOP_STARTUP_ID": FIRST_ID}))
        window = session.wait_for(lambda: session.search(["--all", "--onlyvisible", "--name", "^Korvenhale$"]), 30,
                                  "the main window")[0]
        running = processes_of(program)
        assert len(running) == 1, f"processes of {program}: {running}"
        assert command_line(running[0]) == [program, FIRST_LINK], command_line(running[0])
        messages.wait_for_remove(session, FIRST_ID)

    with session.step("the window's class is the entry's StartupWMClass"):
        wm_class = session.run(["xprop", "-id", str(window), "WM_CLASS"]).stdout.strip()
        match = re.fullmatch(r'WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"', wm_class)
        assert match, wm_class
        wm_class_of_entry = harness.desktop_entry_value(entry, "StartupWMClass")
        assert match.group(2) == wm_class_of_entry, f"{wm_class}; StartupWMClass={wm_class_of_entry}"

    with session.step("the window carries every size of the icon file"):
        # xprop reads at most a few hundred kilobytes of a property unless told otherwise.
        icons = session.run(["xprop", "-len", "4000000", "-id", str(window), "_NET_WM_ICON"]).stdout
        sizes = [(int(w), int(h)) for w, h in re.findall(r"Icon \((\d+) x (\d+)\):", icons)]
        assert sorted(sizes) == [(s, s) for s in ICON_SIZES], f"_NET_WM_ICON sizes: {sizes}"

    with session.step("a further xdg-open raises the hidden window and completes its start-up id"):
        session.run(["wmctrl", "-i", "-c", hex(window)])
        session.wait_for(lambda: not session.is_mapped(window), 10, "the main window to be hidden")
        again = subprocess.run(["xdg-open", SECOND_LINK], env=desktop_env(session, prefix,
                               {"DESKTOP_STARTUP_ID": SECOND_ID}), capture_output=True, text=True, timeout=30)
        assert again.returncode == 0, f"xdg-open ended with {again.returncode}: {again.stderr}"
        session.wait_for(lambda: session.is_mapped(window), 10, "the main window to come back")
        session.wait_for(lambda: session.active_window() == window, 10, "the main window to have the focus")
        messages.wait_for_remove(session, SECOND_ID)
        running = processes_of(program)
        assert len(running) == 1, f"processes of {program} after the second launch: {running}"

    with session.step(f"gtk-launch {ENTRY}, the id the README names, raises the hidden window"):
        session.run(["wmctrl", "-i", "-c", hex(window)])
        session.wait_for(lambda: not session.is_mapped(window), 10, "the main window to be hidden")
        launched = subprocess.run(["gtk-launch", ENTRY, THIRD_LINK], env=desktop_env(session, prefix),
                                  capture_output=True, text=True, timeout=30)
        assert launched.returncode == 0, f"gtk-launch ended with {launched.returncode}: {launched.stderr}"
        session.wait_for(lambda: session.is_mapped(window), 10, "the main window to come back")
        running = processes_of(program)
        assert len(running) == 1, f"processes of {program} after gtk-launch: {running}"
