"""Ephemeral files and their export windows: the page writes files and opens windows for
them; locking closes the windows and shreds every file; the window manager's close
request shreds one window's file only; the front end's quit ends the program with status
0 and shreds what is left; what an earlier run left behind is shredded at start."""

import contextlib
import os
import re
import stat
import time

ENDS_PROGRAM = True

IDENTIFIER = "com.korvenhale.desktop"


def ephemeral_dir(session):
    return os.path.join(session.env()["XDG_DATA_HOME"], IDENTIFIER, "ephemeral")


def on_disk(session):
    """{file name: (sub-directory, bytes)} of every file in the ephemeral sub-directories."""
    found = {}
    for folder in sub_dirs(session):
        # The program may be shredding while this looks: what vanishes meanwhile is gone.
        with contextlib.suppress(FileNotFoundError):
            for name in os.listdir(os.path.join(ephemeral_dir(session), folder)):
                with open(os.path.join(ephemeral_dir(session), folder, name), "rb") as file:
                    found[name] = (folder, file.read())
    return found


def content(name):
    return f"contenido de {name}\n".encode()  # as tests/e2e/web/assets/e2e/export.js writes it


def sub_dirs(session):
    root = ephemeral_dir(session)
    return sorted(os.listdir(root)) if os.path.isdir(root) else []


def leave_leftovers(session):
    """What a run that ended without its exit event leaves: a file in a sub-directory, and
    a link to a file outside that the clean-up must not follow."""
    root = ephemeral_dir(session)
    os.makedirs(os.path.join(root, "1700000000000000000-3"), mode=0o700)
    with open(os.path.join(root, "1700000000000000000-3", "viejo.txt"), "wb") as file:
        file.write(b"texto de una ejecucion anterior\n")
    outside = os.path.join(session.env()["HOME"], "ajeno.txt")
    with open(outside, "wb") as file:
        file.write(b"no es del programa\n")
    os.makedirs(os.path.join(root, "1700000000000000000-4"), mode=0o700)
    os.symlink(outside, os.path.join(root, "1700000000000000000-4", "enlace.txt"))
    return outside


def check_export_window(session, name):
    window = session.wait_for_window(name)
    with session.step(f"the export window {name!r}"):
        # The export view names its file from export_window_file in the page's title.
        session.wait_for(lambda: session.page_title(window) == name, 10, f"the page title {name!r}")
        geometry = session.geometry(window)
        assert (geometry["width"], geometry["height"]) == (340, 236), f"size {geometry['width']}x{geometry['height']}"
    return window


def expect_files(session, names):
    """Exactly these files, each alone in a private sub-directory <nanoseconds>-<n>."""
    found = on_disk(session)
    assert sorted(found) == sorted(names), f"files on disk: {sorted(found)}"
    assert len(sub_dirs(session)) == len(names), f"sub-directories: {sub_dirs(session)}"
    for name in names:
        folder, data = found[name]
        assert data == content(name), f"{name} holds {data!r}"
        match = re.fullmatch(r"(\d+)-(\d+)", folder)
        assert match, f"sub-directory {folder!r}"
        assert abs(int(match.group(1)) - time.time_ns()) < 600 * 10**9, f"sub-directory {folder!r} is not of now"
        path = os.path.join(ephemeral_dir(session), folder)
        for entry, mode in ((path, 0o700), (os.path.join(path, name), 0o600)):
            actual = stat.S_IMODE(os.stat(entry).st_mode)
            assert actual == mode, f"{entry} has mode {actual:o}, not {mode:o}"


def run(session):
    with session.step("leave files of an earlier run"):
        outside = leave_leftovers(session)
    session.launch()
    main = session.wait_for_window("Korvenhale")
    with session.step("the start shredded the earlier run's files"):
        session.wait_for(lambda: sub_dirs(session) == [], 10, "the earlier run's sub-directories to go")
        with open(outside, "rb") as file:
            assert file.read() == b"no es del programa\n", "the file behind the link was changed"

    session.scenario(main, "export.open_two")
    windows = [check_export_window(session, name) for name in ("informe final.txt", "notas.txt")]
    with session.step("the files are on disk"):
        expect_files(session, ["informe final.txt", "notas.txt", "sin ventana.txt"])
        # The last window opened lies on top of the first, both centred.
        session.wait_for(lambda: session.pixel_spread(session.screenshot("export_window", windows[-1])) > 0.05, 10,
                         "the export view to paint (see export_window.png)", interval=0.3)

    session.scenario(main, "export.lock")
    with session.step("locking closed the export windows and shredded every file"):
        # The window list settles a little after the windows have gone.
        session.wait_for(lambda: session.program_windows() == [main], 10, "main alone")
        assert sub_dirs(session) == [], f"sub-directories left: {sub_dirs(session)}"

    session.scenario(main, "export.open_pair")
    kept = check_export_window(session, "uno.txt")
    closed = check_export_window(session, "dos.txt")
    with session.step("a close request shreds that window's file only"):
        expect_files(session, ["uno.txt", "dos.txt"])
        session.run(["wmctrl", "-i", "-c", hex(closed)])
        session.wait_for(lambda: len(sub_dirs(session)) == 1, 10, "dos.txt and its sub-directory to go")
        expect_files(session, ["uno.txt"])
        assert not session.is_mapped(closed), "the closed window is still shown"
        assert session.is_mapped(kept), "the other export window went too"

    with session.step("the front end's quit ends the program with status 0"):
        # The program may be gone before the page could report the scenario running.
        session.wait_for_page(main)
        session.type_text("export.quit")
        session.key("Return")
        status = session.program.wait(timeout=20)
        assert status == 0, f"exit status {status}"
        assert sub_dirs(session) == [], f"left after the exit: {on_disk(session)}"
