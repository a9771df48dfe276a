"""A link launched from another session than the running instance's reaches it: the
instance started with XDG_RUNTIME_DIR (from the desktop) and the link launched without it
(su -, cron, a terminal without a login session), then the reverse. Each launch ends with
status 0 at once and the page takes the link. A process without XDG_RUNTIME_DIR meets in
/tmp/com.korvenhale.desktop-<uid>; the case removes that folder again when it made it."""

import os
import shutil

# Each instance is ended (SIGTERM, status 0) before the next one starts.
ENDS_PROGRAM = True

LINK = "KORVENHALE://send/abc#key=x"
SCENARIO = "launch.session_link"

CASES = [
    # (what, left out of the instance's environment, left out of the launch's)
    ("instance with XDG_RUNTIME_DIR, launch without", (), ("XDG_RUNTIME_DIR",)),
    ("instance without XDG_RUNTIME_DIR, launch with", ("XDG_RUNTIME_DIR",), ()),
]


def run(session):
    shared = f"/tmp/com.korvenhale.desktop-{os.geteuid()}"
    made_shared = not os.path.lexists(shared)
    try:
        for what, instance_unset, launch_unset in CASES:
            session.launch(unset=instance_unset)
            window = session.wait_for_window("Korvenhale")
            session.focus_page(window)
            session.start_scenario(window, SCENARIO)
            session.wait_for_scenario_step(window, SCENARIO, "listening")
            with session.step(f"a launch with the link, {what}"):
                status, seconds, stderr = session.launch_again([LINK], unset=launch_unset)
                print(f"{what}: status {status}, {seconds * 1000:.0f} ms from its start to its end")
                assert status == 0, f"the launch ended with status {status}: {stderr}"
                assert "single instance" not in stderr, f"the launch complained: {stderr}"
            session.finish_scenario(window, SCENARIO)
            with session.step(f"end the instance ({what})"):
                status = session.end_program()
                assert status == 0, f"the instance ended with status {status}"
    finally:
        if made_shared:
            shutil.rmtree(shared, ignore_errors=True)
