"""An export window as the shell builds it from its settings (340 x 236, centred, not
resizable, asking for no maximize or minimize, always on top, with the system's frame), a file
drag out of it that Escape cancels, and its close button shredding the file."""

import glob
import os


def ephemeral_files(session):
    data = session.env()["XDG_DATA_HOME"]
    return glob.glob(os.path.join(data, "com.korvenhale.desktop", "ephemeral", "*", "informe.txt"))


def run(session):
    session.launch()
    main = session.wait_for_window("Korvenhale")
    session.scenario(main, "windows.open_export")
    window = session.wait_for_window("informe.txt")

    with session.step("check the export window's settings"):
        session.wait_for(lambda: session.is_mapped(window), 10, "the export window to be mapped")
        g = session.geometry(window)
        assert (g["width"], g["height"]) == (340, 236), f"size {g['width']}x{g['height']}"
        hints = session.run(["xprop", "-id", str(window), "WM_NORMAL_HINTS"]).stdout
        assert "minimum size: 340 by 236" in hints and "maximum size: 340 by 236" in hints, hints
        # The window asks for moving and closing only (Motif functions: resize 0x2,
        # move 0x4, minimize 0x8, maximize 0x10, close 0x20). Openbox honours resize and
        # maximize but, by design, keeps its minimize button.
        motif = session.run(["xprop", "-id", str(window), "_MOTIF_WM_HINTS"]).stdout
        words = [int(w, 16) for w in motif.split("=")[1].split(",")]
        assert words[0] & 0x1 and words[1] == 0x4 | 0x20, f"Motif hints {motif.strip()}"
        actions = session.run(["xprop", "-id", str(window), "_NET_WM_ALLOWED_ACTIONS"]).stdout
        for refused in ("MAXIMIZE", "RESIZE"):
            assert f"_NET_WM_ACTION_{refused}" not in actions, f"{refused} offered: {actions.strip()}"
        state = session.run(["xprop", "-id", str(window), "_NET_WM_STATE"]).stdout
        assert "_NET_WM_STATE_ABOVE" in state, state
        extents = session.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"]).stdout
        assert "= 0, 0, 0, 0" not in extents, f"no frame: {extents.strip()}"
        screen_w, screen_h = (int(v) for v in session.screen.split("x")[:2])
        centre = (g["x"] + g["width"] // 2, g["y"] + g["height"] // 2)
        assert abs(centre[0] - screen_w // 2) < 40 and abs(centre[1] - screen_h // 2) < 40, f"at {g}"
        assert len(ephemeral_files(session)) == 1, "the ephemeral file is missing"
        session.wait_for(lambda: session.pixel_spread(session.screenshot("export_window", window)) > 0.01, 10,
                         "the export page to paint")

    with session.step("drag the file out, cancelled with Escape"):
        x, y = g["x"] + g["width"] // 2, g["y"] + 130
        session.run(["xdotool", "mousemove", "--sync", str(x), str(y), "mousedown", "1"])
        for step in range(1, 6):
            session.run(["xdotool", "mousemove", "--sync", str(x + 12 * step), str(y + 8 * step)])
        icons = session.wait_for(lambda: session._mapped_with_property(
            session.search(["--pid", str(session.program.pid)]), "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DND"),
            10, "the drag icon")
        session.screenshot("export_drag")
        session.run(["xdotool", "key", "Escape"])  # no --clearmodifiers: it would release the button
        session.wait_for(lambda: not session.is_mapped(icons[0]), 10, "the drag to end")
        session.run(["xdotool", "mouseup", "1"])
        assert session.is_mapped(window), "the export window went away"
        assert len(ephemeral_files(session)) == 1, "the file went away"

    with session.step("the close button shreds the file"):
        session.run(["wmctrl", "-i", "-c", hex(window)])
        session.wait_for(lambda: not session.program_windows("informe.txt"), 10, "the export window to close")
        session.wait_for(lambda: not ephemeral_files(session), 10, "the file to be shredded")
