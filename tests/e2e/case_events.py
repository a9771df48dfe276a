"""Events through the real bridge: emitted by the page, delivered back to its listener
by the shell (evaluated in the page), and no more after unlisten."""


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")
    session.scenario(window, "bridge.events")
