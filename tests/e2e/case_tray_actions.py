"""What the tray icon's clicks and menu do: a right click opens the menu and leaves the
main window as it was; a left click brings the hidden or minimised main window back;
"Bloquear bóveda" sends tray-lock to the page; "Salir de Korvenhale" ends the program
with status 0 after shredding its ephemeral files."""

import glob
import os

TRAY_HOST = True
ENDS_PROGRAM = True


def ephemeral_dir(session):
    return os.path.join(session.env()["XDG_DATA_HOME"], "com.korvenhale.desktop", "ephemeral")


def hide_main(session, window):
    session.run(["wmctrl", "-i", "-c", hex(window)])
    session.wait_for(lambda: not session.is_mapped(window), 10, "the main window to be hidden")


def minimize_main(session, window):
    session.run(["xdotool", "windowminimize", "--sync", str(window)])
    session.wait_for(lambda: not session.is_mapped(window), 10, "the main window to be minimised")


def open_menu(session, icon):
    session.click_icon(icon, button=3)
    return session.wait_for(session.popup_menus, 10, "the tray menu")[0]


def choose(session, icon, position):
    """Chooses the menu's item at `position` (1 is the first; the separator is skipped by
    the keyboard)."""
    menu = open_menu(session, icon)
    session.key(*["Down"] * position, "Return")
    session.wait_for(lambda: not session.is_mapped(menu), 10, "the menu to close")


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")
    session.focus_page(window)
    icon = session.tray_icon()

    with session.step("a right click opens the menu and leaves the main window as it was"):
        before = session.geometry(window)
        open_menu(session, icon)
        session.screenshot("tray_actions_menu")
        assert session.geometry(window) == before, f"the main window changed: {before} -> {session.geometry(window)}"
        session.key("Escape")
        session.wait_for(lambda: not session.popup_menus(), 10, "the menu to close")
        assert session.geometry(window) == before, f"the main window changed: {before} -> {session.geometry(window)}"

    for what, put_away in (("hidden", hide_main), ("minimised", minimize_main)):
        with session.step(f"a left click brings the {what} main window back"):
            put_away(session, window)
            session.click_icon(icon, button=1)
            session.wait_for(lambda: session.is_mapped(window), 10, "the main window to come back")
            assert not session.popup_menus(), "a left click opened the menu"

    session.focus_page(window)
    session.start_scenario(window, "launch.tray_lock")
    session.wait_for_scenario_step(window, "launch.tray_lock", "listening")
    with session.step('"Bloquear bóveda"'):
        choose(session, icon, 2)
    session.finish_scenario(window, "launch.tray_lock")

    session.scenario(window, "launch.ephemeral_file")
    with session.step("the ephemeral file is on disk"):
        files = glob.glob(os.path.join(ephemeral_dir(session), "*", "salida.txt"))
        assert len(files) == 1, f"ephemeral files: {files}"
        folder = os.path.dirname(files[0])

    with session.step('"Salir de Korvenhale" ends the program with status 0'):
        choose(session, icon, 3)
        status = session.program.wait(timeout=15)
        assert status == 0, f"the program ended with status {status}"
    with session.step("the ephemeral file and its folder are gone"):
        assert not os.path.exists(files[0]), f"{files[0]} is still there"
        assert not os.path.exists(folder), f"{folder} is still there"
