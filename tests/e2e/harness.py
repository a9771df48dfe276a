"""End-to-end session: a private X server, window manager, D-Bus session bus, optional
tray host, and the program (the test build, build/korvenhale-e2e, or the product) with a
fresh home, all ended together.

Python standard library only; the X tools come from Debian (see README.md)."""

import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

SKIP = 77  # CTest's SKIP_RETURN_CODE for the e2e tests
FAIL = 1

TOOLS = ["Xvfb", "openbox", "dbus-daemon", "xdotool", "xprop", "xwininfo", "wmctrl", "import", "convert"]

# The property on which the test build publishes each page's document title
# (program/page_title_property.cpp); the product has none.
PAGE_TITLE = "_KORVENHALE_PAGE_TITLE"


class StepFailed(Exception):
    def __init__(self, step, detail):
        super().__init__(f"{step}: {detail}")
        self.step = step
        self.detail = detail


def missing_tools(extra=()):
    return [tool for tool in [*TOOLS, *extra] if shutil.which(tool) is None]


def desktop_entry_value(path, key):
    """The value of `key` in a desktop entry's lines, as written, or None."""
    with open(path, encoding="utf-8") as entry:
        for line in entry:
            if line.startswith(key + "="):
                return line.rstrip("\n")[len(key) + 1:]
    return None


def under_ci():
    return os.environ.get("CI", "").lower() in ("true", "1")


def cannot_run(reason):
    """The exit status of a case that cannot run here: skipped, saying why, or under CI=true
    (whose set-up installs every tool) failed, naming what is missing."""
    if under_ci():
        print(f"FAILED (CI=true, nothing may be skipped): {reason}")
        return FAIL
    print(f"skipped: {reason}")
    return SKIP


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def private_dir(path):
    os.makedirs(path, mode=0o700, exist_ok=True)
    os.chmod(path, 0o700)
    return path


def unescape_xprop(text):
    """xprop prints a string property C-style: \\" \\\\ \\n and \\ooo for other bytes."""
    out = bytearray()
    i = 0
    raw = text.encode("utf-8")
    while i < len(raw):
        c = raw[i]
        if c == 0x5C and i + 1 < len(raw):  # backslash
            nxt = chr(raw[i + 1])
            if nxt in "01234567":
                digits = re.match(rb"[0-7]{1,3}", raw[i + 1:]).group(0)
                out.append(int(digits, 8) & 0xFF)
                i += 1 + len(digits)
                continue
            out.append({"n": 0x0A, "t": 0x09, "r": 0x0D}.get(nxt, raw[i + 1]))
            i += 2
            continue
        out.append(c)
        i += 1
    return out.decode("utf-8", errors="replace")


class Session:
    """One run of the program on its own display. Use as a context manager; every
    process started here is ended on exit, also on failure."""

    def __init__(self, binary, artifacts, tray_host=False, screen="1280x800x24", builds=None):
        self.binary = os.path.abspath(binary)
        # Both builds of the program by role ("test", "product"), for a case that looks at them.
        self.builds = {role: os.path.abspath(path) for role, path in (builds or {}).items() if path}
        self.artifacts = private_dir(os.path.abspath(artifacts))
        self.tray_host = tray_host
        self.screen = screen
        self.root = tempfile.mkdtemp(prefix="korvenhale-e2e-")
        self.processes = []  # (name, Popen), in start order
        self.program = None
        self.display = None
        self.bus = None
        self.step_name = "start"
        self.port = None

    # ---- life cycle ----

    def __enter__(self):
        try:
            with self.step("start the display"):
                self._start_display()
            with self.step("start the window manager"):
                self._start_window_manager()
            with self.step("start the session bus"):
                self._start_bus()
            if self.tray_host:
                with self.step("start the tray host"):
                    self._start_tray_host()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        for name, process in reversed(self.processes):
            self._end(process)
        self.processes.clear()
        self._keep(os.path.join(self.root, "program.stderr"), "program.stderr")
        shutil.rmtree(self.root, ignore_errors=True)

    def _end(self, process):
        if process.poll() is not None:
            return
        # Each process leads its own group, so helpers it started (WebKit's) go too.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGTERM)
        try:
            process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGKILL)
            process.wait(timeout=3)

    def _keep(self, path, name):
        if os.path.exists(path):
            shutil.copyfile(path, os.path.join(self.artifacts, name))

    def _spawn(self, name, argv, env=None, **kwargs):
        log = open(os.path.join(self.root, f"{name}.log"), "wb")
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=kwargs.pop("stdout", log),
                                   stderr=kwargs.pop("stderr", log), start_new_session=True, **kwargs)
        log.close()
        self.processes.append((name, process))
        return process

    def env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "DISPLAY": self.display,
            "HOME": private_dir(os.path.join(self.root, "home")),
            "XDG_RUNTIME_DIR": private_dir(os.path.join(self.root, "runtime")),
            "XDG_DATA_HOME": private_dir(os.path.join(self.root, "data")),
            "XDG_CONFIG_HOME": private_dir(os.path.join(self.root, "config")),
            "XDG_CACHE_HOME": private_dir(os.path.join(self.root, "cache")),
        }
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        return env

    def _start_display(self):
        read_end, write_end = os.pipe()
        self._spawn("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen, "-nolisten", "tcp",
                             "-noreset"], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise StepFailed(self.step_name, "Xvfb reported no display:\n" + self._log("xvfb"))
        self.display = f":{number}"

    def _start_window_manager(self):
        self._spawn("openbox", ["openbox", "--sm-disable"], env=self.env())
        self.wait_for(lambda: self.run(["wmctrl", "-m"], check=False).returncode == 0, 10, "openbox to manage")

    def _start_bus(self):
        read_end, write_end = os.pipe()
        self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", f"--print-address={write_end}"],
                    env=self.env(), pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            self.bus = pipe.readline().strip()
        if not self.bus:
            raise StepFailed(self.step_name, "dbus-daemon printed no address:\n" + self._log("dbus"))

    def _start_tray_host(self):
        self._spawn("trayer", ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                               "--height", "32", "--SetDockType", "true", "--SetPartialStrut", "true",
                               "--transparent", "false", "--tint", "0x202020"], env=self.env())
        self.wait_for(lambda: self.search(["--class", "trayer"]), 10, "trayer's window")

    def launch(self, extra_env=None, unset=()):
        """Starts the program with a fresh home and a free connector port; `unset` names
        variables of the session to leave out (as a launch from another session would)."""
        with self.step("start the program"):
            env = self.env()
            self.port = free_port()
            env["KORVENHALE_CONNECTOR_PORT"] = str(self.port)
            env.update(extra_env or {})
            for name in unset:
                env.pop(name, None)
            stderr = open(os.path.join(self.root, "program.stderr"), "wb")
            self.program = self._spawn("korvenhale", [self.binary], env=env, stderr=stderr, cwd=env["HOME"])
            stderr.close()
        return self.program

    def end_program(self):
        """Ends the running program as a session's end would (SIGTERM) and waits for it;
        its exit status."""
        self._end(self.program)
        return self.program.returncode

    # ---- steps and waiting ----

    @contextlib.contextmanager
    def step(self, name):
        """Names what is being done; a failure inside reports this name."""
        previous, self.step_name = self.step_name, name
        try:
            yield
        except StepFailed:
            raise
        except (AssertionError, subprocess.CalledProcessError, TimeoutError) as error:
            raise StepFailed(name, str(error)) from error
        finally:
            self.step_name = previous

    def wait_for(self, test, timeout, what, interval=0.1):
        end = time.monotonic() + timeout
        while True:
            value = test()
            if value:
                return value
            if self.program is not None and self.program.poll() is not None:
                raise StepFailed(self.step_name, f"the program ended (status {self.program.returncode}) "
                                                 f"while waiting for {what}")
            if time.monotonic() > end:
                raise StepFailed(self.step_name, f"timed out after {timeout} s waiting for {what}")
            time.sleep(interval)

    def _log(self, name):
        path = os.path.join(self.root, f"{name}.log")
        with contextlib.suppress(OSError), open(path, errors="replace") as log:
            return log.read()
        return ""

    def program_stderr(self):
        path = os.path.join(self.root, "program.stderr")
        with contextlib.suppress(OSError), open(path, errors="replace") as text:
            return text.read()
        return ""

    # ---- X tools ----

    def run(self, argv, check=True, timeout=20):
        result = subprocess.run(argv, env=self.env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise StepFailed(self.step_name, f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.strip()}")
        return result

    def search(self, criteria):
        result = self.run(["xdotool", "search", *criteria], check=False)
        return [int(line) for line in result.stdout.split()]

    def program_windows(self, name=None):
        """The program's mapped windows (by _NET_WM_PID), optionally by exact title."""
        criteria = ["--all", "--onlyvisible", "--pid", str(self.program.pid)]
        if name is not None:
            criteria += ["--name", f"^{re.escape(name)}$"]
        return self.search(criteria)

    def _mapped_with_property(self, windows, name, value=None):
        found = []
        for window in windows:
            if not self.is_mapped(window):
                continue
            text = self.run(["xprop", "-id", str(window), name], check=False).stdout
            if "not found" in text or "no such atom" in text or "=" not in text and ":" not in text:
                continue
            if value is None or value in text:
                found.append(window)
        return found

    def tray_icon(self, timeout=20):
        """The program's icon embedded in the tray host (its XEmbed window)."""
        with self.step("find the tray icon"):
            def icon():
                return self._mapped_with_property(self.search(["--pid", str(self.program.pid)]), "_XEMBED_INFO")
            return self.wait_for(icon, timeout, "the program's icon in the tray host")[0]

    def popup_menus(self):
        """The program's open popup menus."""
        return self._mapped_with_property(self.search(["--pid", str(self.program.pid)]), "_NET_WM_WINDOW_TYPE",
                                          "_NET_WM_WINDOW_TYPE_POPUP_MENU")

    def click(self, window, button=1, repeat=1):
        """Clicks in the middle of a window."""
        g = self.geometry(window)
        x, y = g["x"] + g["width"] // 2, g["y"] + g["height"] // 2
        # `mousemove --sync` waits for the pointer to move, which it never does when it is
        # already there: step one pixel aside first.
        self.run(["xdotool", "mousemove", str(x + 1), str(y + 1)])
        self.run(["xdotool", "mousemove", "--sync", str(x), str(y)])
        self.run(["xdotool", "click", "--repeat", str(repeat), "--delay", "80", str(button)])

    def wait_for_window(self, name, timeout=20):
        with self.step(f"wait for the window {name!r}"):
            return self.wait_for(lambda: self.program_windows(name), timeout, f"a window titled {name!r}")[0]

    def geometry(self, window):
        text = self.run(["xwininfo", "-id", str(window)]).stdout
        field = lambda label: int(re.search(rf"{label}:\s+(-?\d+)", text).group(1))
        return {"x": field("Absolute upper-left X"), "y": field("Absolute upper-left Y"), "width": field("Width"),
                "height": field("Height"), "mapped": "IsViewable" in text}

    def is_mapped(self, window):
        result = self.run(["xwininfo", "-id", str(window)], check=False)
        return result.returncode == 0 and "IsViewable" in result.stdout

    def property(self, window, name):
        """A string property of the window, or None when it is not set."""
        result = self.run(["xprop", "-id", str(window), "-notype", name], check=False)
        match = re.match(rf'{re.escape(name)} = "(.*)"\s*$', result.stdout, re.S)
        return unescape_xprop(match.group(1)) if match else None

    def window_name(self, window):
        return self.run(["xdotool", "getwindowname", str(window)]).stdout.rstrip("\n")

    def page_title(self, window):
        return self.property(window, PAGE_TITLE)

    def screenshot(self, name, window=None):
        """Saves the screen (or the window's area) under the artifacts folder."""
        path = os.path.join(self.artifacts, f"{name}.png")
        self.run(["import", "-window", "root", path])
        if window is not None:
            g = self.geometry(window)
            self.run(["convert", path, "-crop", f"{g['width']}x{g['height']}+{g['x']}+{g['y']}", "+repage", path])
        return path

    def pixel_spread(self, path):
        """The standard deviation of an image's pixels (0 for a flat image)."""
        out = self.run(["convert", path, "-colorspace", "Gray", "-format", "%[fx:standard_deviation]", "info:"])
        return float(out.stdout.strip())

    def activate(self, window):
        self.run(["xdotool", "windowactivate", "--sync", str(window)], check=False)
        self.run(["xdotool", "windowfocus", "--sync", str(window)], check=False)

    def key(self, *keys):
        self.run(["xdotool", "key", "--clearmodifiers", *keys])

    def type_text(self, text, delay_ms=8):
        self.run(["xdotool", "type", "--delay", str(delay_ms), text])

    # ---- the page's scenarios (tests/e2e/web/assets/e2e.js) ----

    def wait_for_page(self, window, timeout=20):
        """Waits until the page's scenario runner listens to the keyboard: Escape makes it
        answer "e2e:ready"."""
        with self.step("wait for the page's scenario runner"):
            # A page may already read "e2e:ready" before the window manager has focused
            # its window: keys typed then would go elsewhere.
            self.activate(window)

            def ready():
                if self.page_title(window) == "e2e:ready":
                    return True
                self.activate(window)
                self.key("Escape")
                return self.wait_quietly(lambda: self.page_title(window) == "e2e:ready", 1.0)
            self.wait_for(ready, timeout, 'the page title "e2e:ready"', interval=0.2)

    def wait_quietly(self, test, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if test():
                return True
            time.sleep(0.05)
        return False

    def start_scenario(self, window, name):
        """Starts the page's scenario `name` without waiting for its outcome (for
        scenarios that wait on something the harness does, like a dialog)."""
        with self.step(f"scenario {name}"):
            self.wait_for_page(window)
            self.type_text(name)
            self.key("Return")
            self.wait_for(lambda: (self.page_title(window) or "").startswith(f"e2e:{name}:"), 10,
                          f"{name} to start")

    def finish_scenario(self, window, name, timeout=30):
        """Waits for the outcome of a started scenario; fails with the page's detail."""
        with self.step(f"scenario {name}"):
            prefix = f"e2e:{name}:"
            title = self.wait_for(lambda: (t := self.page_title(window) or "").startswith(prefix)
                                  and not t.endswith(":running") and t, timeout, f"the outcome of {name}")
            outcome = title[len(prefix):]
            if outcome != "ok":
                raise StepFailed(f"scenario {name}", outcome.removeprefix("fail:"))

    def scenario(self, window, name, timeout=30):
        """Runs the page's scenario `name`; fails the step with the page's detail."""
        self.start_scenario(window, name)
        self.finish_scenario(window, name, timeout)

    def dialogs(self):
        """The program's mapped dialog windows."""
        return self._mapped_with_property(self.search(["--pid", str(self.program.pid)]), "_NET_WM_WINDOW_TYPE",
                                          "_NET_WM_WINDOW_TYPE_DIALOG")

    # ---- further launches and pointer clicks (single instance, deep links, tray) ----

    def launch_with(self, args, extra_env=None):
        """Like launch(), with command-line arguments after the program path."""
        with self.step(f"start the program with {list(args)}"):
            env = self.env()
            self.port = free_port()
            env["KORVENHALE_CONNECTOR_PORT"] = str(self.port)
            env.update(extra_env or {})
            stderr = open(os.path.join(self.root, "program.stderr"), "wb")
            self.program = self._spawn("korvenhale", [self.binary, *args], env=env, stderr=stderr, cwd=env["HOME"])
            stderr.close()
        return self.program

    def launch_again(self, args=(), timeout=20, unset=()):
        """Starts the program once more in the same session (same runtime folder, so the
        running instance takes it) and waits for it to end. Returns its exit status, the
        seconds from its start to its end, and its standard error. `unset` names variables
        to leave out, as a launch from another session (su -, cron) would."""
        env = self.env()
        for name in unset:
            env.pop(name, None)
        start = time.monotonic()
        process = self._spawn("second-launch", [self.binary, *args], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, cwd=env["HOME"])
        try:
            _, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._end(process)
            raise StepFailed(self.step_name, f"the second launch {list(args)} did not end within {timeout} s")
        seconds = time.monotonic() - start
        return process.returncode, seconds, stderr.decode("utf-8", errors="replace")

    def click_icon(self, window, button=1):
        """Clicks in the middle of a window such as the tray icon. The pointer is first put
        beside that point: `xdotool mousemove --sync` to where the pointer already is waits
        for a motion that never comes (about 15 s)."""
        g = self.geometry(window)
        x, y = g["x"] + g["width"] // 2, g["y"] + g["height"] // 2
        self.run(["xdotool", "mousemove", "--sync", str(x - 2), str(y + 2)])
        self.run(["xdotool", "mousemove", "--sync", str(x), str(y)])
        self.run(["xdotool", "click", str(button)])

    def wait_for_scenario_step(self, window, name, step, timeout=10):
        """Waits until the running scenario `name` says it has reached `step` (it sets the
        title "e2e:<name>:<step>:running", e.g. once it listens to an event)."""
        title = f"e2e:{name}:{step}:running"
        with self.step(f"scenario {name} reaches {step!r}"):
            self.wait_for(lambda: self.page_title(window) == title, timeout, f'the page title "{title}"')

    def active_window(self):
        """The window the window manager calls active, or None."""
        result = self.run(["xdotool", "getactivewindow"], check=False)
        return int(result.stdout) if result.returncode == 0 and result.stdout.strip().isdigit() else None

    def focus_page(self, window):
        """Makes the window the active one, then waits for its scenario runner. Needed
        before typing a scenario into a window that has just appeared or come back: the
        window manager may not have focused it yet, and a page that already says
        "e2e:ready" gets no activation from wait_for_page."""
        with self.step("give the page the keyboard focus"):
            def active():
                if self.active_window() == window:
                    return True
                self.activate(window)
                return self.wait_quietly(lambda: self.active_window() == window, 1.0)
            self.wait_for(active, 10, "the window to be active", interval=0.2)
        self.wait_for_page(window)
