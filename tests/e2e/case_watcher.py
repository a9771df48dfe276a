"""The sensitive-file watcher and its alert window in the real program: files dropped
into the watched Downloads folder reach the page as `sensitive-file-detected`, can be read
and shredded; the alert window opens in the bottom-right corner of the work area without
taking the focus, stays where the user moved it, and closes. A watched folder swapped for a
link to the user's keys leads no report, read or shred to them."""

import os
import re

# The bytes of id_rsa, as tests/e2e/web/assets/e2e/watcher.js expects them.
SSH_KEY = bytes((i * 7 + 3) % 256 for i in range(1500))


def prepare_downloads(session):
    home = session.env()["HOME"]
    downloads = os.path.join(home, "Descargas")
    os.makedirs(downloads, mode=0o700)
    os.makedirs(os.path.join(home, "calma"), mode=0o700)
    with open(os.path.join(session.env()["XDG_CONFIG_HOME"], "user-dirs.dirs"), "w") as dirs:
        dirs.write('XDG_DOWNLOAD_DIR="$HOME/Descargas"\n')
    return downloads


def drop_files(session, downloads):
    home = session.env()["HOME"]
    with open(os.path.join(downloads, "notas.txt"), "wb") as file:
        file.write(b"nada sensible\n")
    # Written outside and moved in, as a finished download arrives: the watcher sees it
    # complete.
    staged = os.path.join(home, "id_rsa.staged")
    with open(staged, "wb") as file:
        file.write(SSH_KEY)
    os.rename(staged, os.path.join(downloads, "id_rsa"))
    # A browser's partial download, renamed once complete: only the final name counts.
    partial = os.path.join(downloads, "clave.pem.crdownload")
    open(partial, "wb").close()
    os.rename(partial, os.path.join(downloads, "clave.pem"))


def swap_downloads(session, downloads):
    """As another user who may write the folder above it would: the watched folder renamed,
    a link to the user's keys put under its name, a decoy dropped into the renamed one."""
    home = session.env()["HOME"]
    keys = os.path.join(home, "claves")
    os.makedirs(keys, mode=0o700)
    with open(os.path.join(keys, "id_rsa"), "wb") as file:
        file.write(b"the real key\n")
    os.rename(downloads, downloads + ".old")
    os.symlink(keys, downloads)
    with open(os.path.join(downloads + ".old", "id_rsa"), "wb") as file:
        file.write(b"decoy\n")
    with open(os.path.join(home, "calma", "settle.pem"), "wb") as file:
        file.write(b"settle\n")
    return keys


def work_area(session):
    text = session.run(["xprop", "-root", "_NET_WORKAREA"]).stdout
    x, y, width, height = (int(n) for n in re.findall(r"\d+", text.split("=", 1)[1])[:4])
    return x, y, width, height


def active_window(session):
    return int(session.run(["xdotool", "getactivewindow"]).stdout.strip())


def user_time(session, window):
    """The window's _NET_WM_USER_TIME, on the window itself or on its user-time window:
    0 asks the window manager not to focus it when it maps."""
    text = session.run(["xprop", "-id", str(window), "_NET_WM_USER_TIME", "_NET_WM_USER_TIME_WINDOW"]).stdout
    holder = re.search(r"_NET_WM_USER_TIME_WINDOW\(WINDOW\): window id # (0x[0-9a-fA-F]+)", text)
    if holder and "_NET_WM_USER_TIME(" not in text:
        text = session.run(["xprop", "-id", holder.group(1), "_NET_WM_USER_TIME"]).stdout
    value = re.search(r"_NET_WM_USER_TIME\(CARDINAL\) = (\d+)", text)
    return int(value.group(1)) if value else None


def run(session):
    with session.step("make the Downloads folder"):
        downloads = prepare_downloads(session)
    session.launch()
    main = session.wait_for_window("Korvenhale")

    session.scenario(main, "watcher.watch")
    with session.step("drop files into the watched folder"):
        drop_files(session, downloads)
    session.scenario(main, "watcher.detected_files")
    with session.step("id_rsa was shredded, the other files stay"):
        assert sorted(os.listdir(downloads)) == ["clave.pem", "notas.txt"], f"files: {os.listdir(downloads)}"

    with session.step("main has the focus"):
        session.wait_for(lambda: active_window(session) == main, 10, "main to be the active window")
    session.scenario(main, "watcher.alert_show")
    with session.step("the alert window"):
        alerts = session.wait_for(lambda: [w for w in session.program_windows("Korvenhale") if w != main], 10,
                                  "a second window titled 'Korvenhale'")
        assert len(alerts) == 1, f"alert windows: {alerts}"
        alert = alerts[0]
        session.wait_for(lambda: session.is_mapped(alert), 10, "the alert to be mapped")
        geometry = session.geometry(alert)
        assert (geometry["width"], geometry["height"]) == (340, 232), f"size {geometry['width']}x{geometry['height']}"
        x, y, width, height = work_area(session)
        expected = (x + width - 340 - 16, y + height - 232 - 16)
        assert (geometry["x"], geometry["y"]) == expected, f"at {geometry['x']},{geometry['y']}, expected {expected}"
        extents = session.run(["xprop", "-id", str(alert), "_NET_FRAME_EXTENTS"]).stdout
        assert "= 0, 0, 0, 0" in extents, f"the window manager framed it: {extents.strip()}"
        state = session.run(["xprop", "-id", str(alert), "_NET_WM_STATE"]).stdout
        for flag in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"):
            assert flag in state, f"{flag} missing: {state.strip()}"
        # Openbox never focuses a window kept off the task bar; the user time of 0 is what
        # asks any window manager not to.
        assert active_window(session) == main, f"the active window is {active_window(session)}, not main {main}"
        assert user_time(session, alert) == 0, f"_NET_WM_USER_TIME {user_time(session, alert)}"

    with session.step("the user moves the alert"):
        session.run(["xdotool", "windowmove", "--sync", str(alert), "100", "120"])
        session.wait_for(lambda: (session.geometry(alert)["x"], session.geometry(alert)["y"]) == (100, 120), 10,
                         "the alert at 100,120")
    session.scenario(main, "watcher.alert_again")
    with session.step("a second show_sensitive_alert left the alert where it was"):
        geometry = session.geometry(alert)
        assert geometry["mapped"] and (geometry["x"], geometry["y"]) == (100, 120), f"alert now {geometry}"
        assert sorted(session.program_windows()) == sorted([main, alert]), f"windows: {session.program_windows()}"

    session.scenario(main, "watcher.alert_close")
    with session.step("close_sensitive_alert closed it"):
        session.wait_for(lambda: session.program_windows() == [main], 10, "main alone")

    with session.step("swap the watched folder for a link to the user's keys"):
        keys = swap_downloads(session, downloads)
    session.scenario(main, "watcher.swapped_folder")
    with session.step("the keys and the decoy are whole"):
        with open(os.path.join(keys, "id_rsa"), "rb") as file:
            assert file.read() == b"the real key\n", "the key behind the link was touched"
        with open(os.path.join(downloads + ".old", "id_rsa"), "rb") as file:
            assert file.read() == b"decoy\n", "the decoy was touched"
