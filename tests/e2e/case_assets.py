"""The embedded front end under the served content security policy: the fixture page's
stylesheet, font, logo and module worker load; code the policy does not cover is refused
and what it covers runs."""


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")
    for name in ("assets.fixture", "assets.served_policy", "assets.refuses", "assets.admits"):
        session.scenario(window, name)
