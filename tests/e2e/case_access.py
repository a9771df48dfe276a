"""The command access table in the real shell: main may hide and show itself, an export
window may close itself (its view does so on Escape, and its file is shredded), and
commands no window may call, or that do not exist, are refused with the ACL text."""

import glob
import os

IDENTIFIER = "com.korvenhale.desktop"


def run(session):
    session.launch()
    main = session.wait_for_window("Korvenhale")

    session.scenario(main, "access.refused")
    with session.step("the refused calls changed nothing"):
        assert session.window_name(main) == "Korvenhale", f"title {session.window_name(main)!r}"
        assert session.program_windows() == [main], f"windows: {session.program_windows()}"

    pattern = os.path.join(session.env()["XDG_DATA_HOME"], IDENTIFIER, "ephemeral", "*", "cerrar.txt")
    session.start_scenario(main, "access.hide_until_export_closes")
    export = session.wait_for_window("cerrar.txt")
    with session.step("main hid itself; the export window shows its file"):
        session.wait_for(lambda: not session.is_mapped(main), 10, "main to be unmapped")
        session.wait_for(lambda: session.page_title(export) == "cerrar.txt", 10, "the export view's title")
        assert len(glob.glob(pattern)) == 1, f"files: {glob.glob(pattern)}"
    with session.step("Escape in the export window closes it and shreds its file"):
        session.activate(export)
        session.key("Escape")
        session.wait_for(lambda: not session.is_mapped(export), 10, "the export window to close")
        session.wait_for(lambda: not glob.glob(pattern), 10, "cerrar.txt to be shredded")
        session.wait_for(lambda: glob.glob(os.path.dirname(os.path.dirname(pattern)) + "/*") == [], 10,
                         "its sub-directory to go")
    with session.step("main showed itself again"):
        session.wait_for(lambda: session.is_mapped(main), 20, "main to be mapped again")
    session.finish_scenario(main, "access.hide_until_export_closes")
