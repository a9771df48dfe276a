"""A logout or `kill` (SIGTERM, SIGHUP) ends the program the way its own quit does: exit
status 0, and the plaintext it was exporting is shredded now rather than at the next
start."""

import os
import signal

ENDS_PROGRAM = True


def ephemeral_dir(session):
    return os.path.join(session.env()["XDG_DATA_HOME"], "com.korvenhale.desktop", "ephemeral")


def run(session):
    for number in (signal.SIGTERM, signal.SIGHUP):
        session.launch()
        main = session.wait_for_window("Korvenhale")
        with session.step(f"an export is under way when {signal.Signals(number).name} arrives"):
            session.scenario(main, "journey.draft")
            assert os.listdir(ephemeral_dir(session)), "no ephemeral file was written"
        with session.step(f"{signal.Signals(number).name} ends the program with status 0 and shreds the file"):
            session.program.send_signal(number)
            status = session.program.wait(timeout=20)
            assert status == 0, f"exit status {status}"
            assert os.listdir(ephemeral_dir(session)) == [], f"left: {os.listdir(ephemeral_dir(session))}"
