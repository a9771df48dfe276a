"""The embedded front end under the served content security policy: the fixture page's
stylesheet, font, logo and module worker load; code the policy does not cover is refused
and what it covers runs; pages named .htm or .HTML are served under the policy too."""


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")
    for name in ("assets.fixture", "assets.served_policy", "assets.refuses", "assets.admits",
                 "assets.other_pages"):
        session.scenario(window, name)
