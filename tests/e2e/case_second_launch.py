"""A second launch hands over to the running instance and ends with status 0 at once:
without arguments it brings the hidden or minimised main window back and gives it the
focus; with a send link and a further argument it brings main back too, but the link is
not taken."""

LINK = "KORVENHALE://send/abc#key=x"


def hide(session, window):
    session.run(["wmctrl", "-i", "-c", hex(window)])
    session.wait_for(lambda: not session.is_mapped(window), 10, "the main window to be hidden")


def minimize(session, window):
    session.run(["xdotool", "windowminimize", "--sync", str(window)])
    session.wait_for(lambda: not session.is_mapped(window), 10, "the main window to be minimised")


CASES = [
    # (what, how main is put away, arguments of the second launch)
    ("without arguments, main hidden", hide, []),
    ("without arguments, main minimised", minimize, []),
    ("with a link and a further argument, main hidden", hide, [LINK, "--otro"]),
]


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")
    session.focus_page(window)
    for what, put_away, args in CASES:
        with session.step(f"a second launch {what}"):
            put_away(session, window)
            status, seconds, stderr = session.launch_again(args)
            print(f"second launch {what}: status {status}, {seconds * 1000:.0f} ms from its start to its end")
            assert status == 0, f"the second launch ended with status {status}: {stderr}"
            assert "single instance" not in stderr, f"the second launch complained: {stderr}"
            session.wait_for(lambda: session.is_mapped(window), 10, "the main window to come back")
            session.wait_for(lambda: session.active_window() == window, 10, "the main window to have the focus")
            assert session.program_windows() == [window], f"windows: {session.program_windows()}"
    # The link of the last launch came with a further argument: not taken.
    session.scenario(window, "launch.queue_empty")
