"""One run of the program from a new user's first start to the tray's quit, as a user, the
front end (tests/e2e/web/assets/e2e/journey.js) and the browser extension walk it together:

start (main window, tray icon, connector answering a ping: locked) -> the page unlocks (the
ping follows) -> a send link through a second launch, which also brings the hidden main
window back -> an attachment written, read back, removed, and eviction over the 2 GiB limit
-> a file exported in its window, dragged out and the drag cancelled -> "Bloquear bóveda"
in the tray: the page locks, the export window and its file go, the ping follows -> a key
dropped into the watched folder is reported, the alert window shows, the key is shredded
-> "Salir de Korvenhale" in the tray: exit status 0, no plaintext file left."""

import glob
import os
import subprocess
import time

from extension import HandshakeRefused, WebSocketClient, connect, ping

TRAY_HOST = True
ENDS_PROGRAM = True

ORIGIN = "chrome-extension://abcdef"
SEND_LINK = "korvenhale://send/6f1c2a9e-3b7d-4c52-9e0a-1d2b3c4d5e6f#key=q83vEjRWeJq8AQ"
EXPORT_NAME = "extracto 2024.csv"
KEY_TEXT = b"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n"
GIB = 1024 ** 3
# The cache files journey.cache_evict expects, oldest first (see journey.js).
PREPARED_BLOBS = [
    ("00000000-0000-4000-8000-00000000000a", 100, 3 * 3600),
    ("00000000-0000-4000-8000-00000000000b", GIB, 2 * 3600),
    ("00000000-0000-4000-8000-00000000000c", GIB, 1 * 3600),
]


def app_dir(session):
    return os.path.join(session.env()["XDG_DATA_HOME"], "com.korvenhale.desktop")


def ephemeral_files(session, name="*"):
    return [path for path in glob.glob(os.path.join(app_dir(session), "ephemeral", "*", name))
            if os.path.isfile(path)]


def tray_menu_item(session, icon, downs):
    """Opens the tray menu with a right click and chooses its item `downs` places down
    (the separator is skipped by the keyboard)."""
    # The pointer may still rest on the icon from the last time; `xdotool mousemove --sync`
    # onto the spot where it already is waits some 15 s for a move that never comes.
    session.run(["xdotool", "mousemove", "--sync", "0", "0"])
    session.click(icon, button=3)
    session.wait_for(session.popup_menus, 10, "the tray menu")
    session.key(*["Down"] * downs, "Return")
    session.wait_for(lambda: not session.popup_menus(), 10, "the tray menu to close")


def run(session):
    os.makedirs(os.path.join(session.env()["HOME"], "Downloads"), mode=0o700)
    session.launch()
    main = session.wait_for_window("Korvenhale")

    with session.step("start: the main window is shown"):
        session.wait_for(lambda: session.is_mapped(main), 10, "the main window to be mapped")
    icon = session.tray_icon()
    with session.step("start: the connector refuses a web page's origin"):
        def refused():
            try:
                WebSocketClient(session.port, "https://example.com").close()
            except HandshakeRefused as error:
                return str(error)
            except OSError:
                return None  # not listening yet
            raise AssertionError("a web page's origin was let in")
        answer = session.wait_for(refused, 20, "the connector to answer")
        assert answer == "HTTP/1.1 403 Forbidden: origin not allowed", answer
    with session.step("start: the connector answers the extension's ping: locked"):
        extension = connect(session, ORIGIN)
        ping(extension, 1, locked=True)

    session.scenario(main, "journey.listen")
    session.scenario(main, "journey.unlock")
    with session.step("the ping follows the unlock"):
        ping(extension, 2, locked=False)

    with session.step("a send link through a second launch brings the hidden window back"):
        session.run(["wmctrl", "-i", "-c", hex(main)])
        session.wait_for(lambda: not session.is_mapped(main), 10, "the main window to hide")
        started = time.monotonic()
        try:
            second = subprocess.run([session.binary, SEND_LINK], env=session.env(), cwd=session.env()["HOME"],
                                    stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
        except subprocess.TimeoutExpired as error:
            raise AssertionError("the second launch did not end within 20 s") from error
        assert second.returncode == 0, (f"the second launch ended with {second.returncode}: "
                                        f"{second.stderr.decode(errors='replace')}")
        session.wait_for(lambda: session.is_mapped(main), 10, "the main window to come back")
        print(f"second launch handed over and ended in {time.monotonic() - started:.2f} s")
    session.scenario(main, "journey.send_link")

    session.scenario(main, "journey.cache_roundtrip")
    with session.step("prepare a cache over its 2 GiB limit"):
        blobs = os.path.join(app_dir(session), "blobs")
        os.makedirs(blobs, mode=0o700, exist_ok=True)
        now = time.time_ns()
        for blob_id, size, age_s in PREPARED_BLOBS:
            path = os.path.join(blobs, blob_id + ".enc")
            with open(path, "wb") as file:
                if size == 100:
                    file.write(bytes(i % 251 for i in range(size)))
                else:
                    file.truncate(size)  # sparse: takes no room on disk
            os.utime(path, ns=(now - age_s * 10 ** 9, now - age_s * 10 ** 9))
    session.scenario(main, "journey.cache_evict")
    with session.step("the oldest attachment is the one evicted"):
        left = sorted(os.path.basename(p) for p in glob.glob(os.path.join(blobs, "*")))
        want = sorted(f"{blob_id}.enc" for blob_id in ("00000000-0000-4000-8000-00000000000a",
                                                        "00000000-0000-4000-8000-00000000000c",
                                                        "00000000-0000-4000-8000-00000000000d"))
        assert left == want, f"cache files {left}"
    session.scenario(main, "journey.cache_clear")
    with session.step("the cache folder is gone"):
        assert not os.path.exists(blobs), os.listdir(blobs)

    session.scenario(main, "journey.export_file")
    window = session.wait_for_window(EXPORT_NAME)
    with session.step("the export window shows the file"):
        session.wait_for(lambda: session.is_mapped(window), 10, "the export window to be mapped")
        session.wait_for(lambda: session.page_title(window) == EXPORT_NAME, 10, "the export page to show the file")
        files = ephemeral_files(session, EXPORT_NAME)
        assert len(files) == 1, f"ephemeral files {files}"
        with open(files[0], "rb") as exported:
            assert exported.read() == b"fecha;importe\n2024-05-01;12,50\n", "the exported bytes"
        assert os.stat(files[0]).st_mode & 0o777 == 0o600, oct(os.stat(files[0]).st_mode)
    with session.step("drag the file out, cancelled with Escape"):
        g = session.geometry(window)
        x, y = g["x"] + g["width"] // 2, g["y"] + 130
        session.run(["xdotool", "mousemove", "--sync", str(x), str(y), "mousedown", "1"])
        for n in range(1, 6):
            session.run(["xdotool", "mousemove", "--sync", str(x + 12 * n), str(y + 8 * n)])
        drag_icons = session.wait_for(lambda: session._mapped_with_property(
            session.search(["--pid", str(session.program.pid)]), "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DND"),
            10, "the drag icon")
        session.run(["xdotool", "key", "Escape"])  # no --clearmodifiers: it would release the button
        session.wait_for(lambda: not session.is_mapped(drag_icons[0]), 10, "the drag to end")
        session.run(["xdotool", "mouseup", "1"])
        assert session.is_mapped(window), "the export window went away"
        assert len(ephemeral_files(session, EXPORT_NAME)) == 1, "the file went away"

    with session.step('"Bloquear bóveda" in the tray closes the export window and shreds its file'):
        tray_menu_item(session, icon, 2)
        session.wait_for(lambda: not session.program_windows(EXPORT_NAME), 10, "the export window to close")
        session.wait_for(lambda: not ephemeral_files(session), 10, "the exported file to be shredded")
        assert not os.listdir(os.path.join(app_dir(session), "ephemeral")), "a sub-directory was left"
    with session.step("the ping follows the lock"):
        ping(extension, 3, locked=True)
    session.scenario(main, "journey.locked")

    session.scenario(main, "journey.watch")
    with session.step("drop a private key into the watched folder"):
        staging = os.path.join(session.env()["HOME"], "staging")
        os.makedirs(staging)
        key = os.path.join(session.env()["HOME"], "Downloads", "id_ed25519")
        with open(os.path.join(staging, "id_ed25519"), "wb") as file:
            file.write(KEY_TEXT)
        os.rename(os.path.join(staging, "id_ed25519"), key)
    session.scenario(main, "journey.alert")
    with session.step("the alert window shows at the bottom right"):
        def alert_window():
            # Beside main, the alert is the one program window titled "Korvenhale" of its size.
            return [w for w in session.program_windows("Korvenhale") if w != main
                    and (session.geometry(w)["width"], session.geometry(w)["height"]) == (340, 232)]
        alert = session.wait_for(alert_window, 10, "a 340 x 232 alert window")[0]
        g = session.geometry(alert)
        screen_w, screen_h = (int(v) for v in session.screen.split("x")[:2])
        assert g["x"] + g["width"] > screen_w - 40 and g["y"] + g["height"] > screen_h - 40, f"alert at {g}"
        session.screenshot("alert_window")
    session.scenario(main, "journey.shred")
    with session.step("the key is gone and the alert window closed"):
        assert not os.path.exists(key), "the key is still there"
        session.wait_for(lambda: not session.is_mapped(alert), 10, "the alert window to close")

    session.scenario(main, "journey.draft")
    with session.step("the draft is on disk"):
        assert len(ephemeral_files(session, "borrador.txt")) == 1, "no draft file"
    with session.step("the extension closes its connection"):
        opcode, payload = extension.close()
        assert opcode == 0x8, f"close answered with opcode {opcode:#x}"

    with session.step('"Salir de Korvenhale" in the tray ends the program with 0'):
        tray_menu_item(session, icon, 3)
        try:
            status = session.program.wait(timeout=15)
        except subprocess.TimeoutExpired as error:
            raise AssertionError("the program did not end within 15 s") from error
        assert status == 0, f"exit status {status}"
    with session.step("no plaintext file is left"):
        assert not ephemeral_files(session), f"left behind: {ephemeral_files(session)}"
        assert not os.listdir(os.path.join(app_dir(session), "ephemeral")), "a sub-directory was left"
        assert "conector local no disponible" not in session.program_stderr(), session.program_stderr()
