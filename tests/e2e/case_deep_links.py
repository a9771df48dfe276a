"""Send links from second launches: the page listens to send-link, the harness launches
the program with a link and a further argument (not taken), then with another link alone
(scheme in capitals). One send-link arrives, take_send_links answers the second link in
its serialised form once, then []."""

NOT_TAKEN = "korvenhale://send/not-taken#key=n"
LINK = "KORVENHALE://send/abc#key=x"
SCENARIO = "launch.second_launch_link"


def launch_again(session, args):
    status, seconds, stderr = session.launch_again(args)
    print(f"second launch with {args}: status {status} after {seconds * 1000:.0f} ms")
    assert status == 0, f"the second launch ended with status {status}: {stderr}"


def run(session):
    session.launch()
    window = session.wait_for_window("Korvenhale")
    session.focus_page(window)
    session.start_scenario(window, SCENARIO)
    session.wait_for_scenario_step(window, SCENARIO, "listening")
    with session.step("launch with the link and a further argument"):
        launch_again(session, [NOT_TAKEN, "--otro"])
    with session.step("launch with the link"):
        launch_again(session, [LINK])
    session.finish_scenario(window, SCENARIO)
