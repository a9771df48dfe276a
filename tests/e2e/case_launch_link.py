"""The program's own launch with a send link: the link is queued during start-up, so the
page's first take_send_links answers it, in its serialised form, and the next one []."""


def run(session):
    session.launch_with(["KORVENHALE://send/first#key=y"])
    window = session.wait_for_window("Korvenhale")
    session.focus_page(window)
    session.scenario(window, "launch.first_launch_link")
