"""A close request on the main window hides it; the program keeps running."""


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")
    session.wait_for_page(window)
    with session.step("close request through the window manager"):
        session.run(["wmctrl", "-i", "-c", hex(window)])
        session.wait_for(lambda: not session.is_mapped(window), 10, "the main window to be hidden")
    with session.step("the program is still running"):
        session.wait_quietly(lambda: session.program.poll() is not None, 1.0)
        assert session.program.poll() is None, f"the program ended with status {session.program.returncode}"
