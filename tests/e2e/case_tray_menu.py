"""The tray icon in an XEmbed tray host: a right click opens its menu and Escape closes
it, leaving the main window as it was; a left click and the menu's first item ("Abrir
Korvenhale") bring the hidden main window back."""

TRAY_HOST = True


def hide_main(session, window):
    session.run(["wmctrl", "-i", "-c", hex(window)])
    session.wait_for(lambda: not session.is_mapped(window), 10, "the main window to be hidden")


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")
    icon = session.tray_icon()
    with session.step("right click opens the menu"):
        session.click(icon, button=3)
        session.wait_for(session.popup_menus, 10, "the tray menu")
        session.screenshot("tray_menu")
        assert session.is_mapped(window), "the main window changed"
    with session.step("Escape closes the menu"):
        session.key("Escape")
        session.wait_for(lambda: not session.popup_menus(), 10, "the menu to close")
    with session.step("left click shows the hidden main window"):
        hide_main(session, window)
        session.click(icon, button=1)
        session.wait_for(lambda: session.is_mapped(window), 10, "the main window to come back")
        assert not session.popup_menus(), "a left click opened the menu"
    with session.step("the menu's first item shows the hidden main window"):
        hide_main(session, window)
        session.click(icon, button=3)
        session.wait_for(session.popup_menus, 10, "the tray menu")
        session.key("Down", "Return")
        session.wait_for(lambda: session.is_mapped(window), 10, "the main window to come back")
