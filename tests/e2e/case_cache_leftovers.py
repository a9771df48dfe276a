"""What holds an attachment's part name in the cache when the page writes that attachment
(a link to a file of the user's, a FIFO) is replaced, never followed or waited on: the
write is answered and reads back, the linked file is unchanged, and a SIGTERM then still
ends the program with status 0, shredding the export under way."""

import os
import signal
import stat

ENDS_PROGRAM = True

LEFTOVER_ID = "feed0000-0000-4000-8000-0000000000aa"


def data_dir(session):
    return os.path.join(session.env()["XDG_DATA_HOME"], "com.korvenhale.desktop")


def run(session):
    victim = os.path.join(session.env()["HOME"], "victim.txt")
    with open(victim, "w") as out:
        out.write("the user's own\n")
    blobs = os.path.join(data_dir(session), "blobs")
    os.makedirs(blobs, mode=0o700, exist_ok=True)
    part = os.path.join(blobs, LEFTOVER_ID + ".part")
    leftovers = {"a link to a file of the user's": lambda: os.symlink(victim, part), "a FIFO": lambda: os.mkfifo(part, 0o600)}
    for what, make in leftovers.items():
        with session.step(f"{what} at the part name"):
            if os.path.lexists(part):
                os.unlink(part)
            make()
        session.launch()
        main = session.wait_for_window("Korvenhale")
        session.scenario(main, "journey.draft")
        session.scenario(main, "cache.write_over_leftover")
        with session.step(f"after the write over {what}"):
            assert not os.path.lexists(part), "the part name still holds something"
            assert stat.S_ISREG(os.lstat(os.path.join(blobs, LEFTOVER_ID + ".enc")).st_mode), "no cache file"
            with open(victim) as linked:
                assert linked.read() == "the user's own\n", "the linked file was changed"
        with session.step("SIGTERM ends the program with status 0 and shreds the export"):
            session.program.send_signal(signal.SIGTERM)
            status = session.program.wait(timeout=20)
            assert status == 0, f"exit status {status}"
            ephemeral = os.path.join(data_dir(session), "ephemeral")
            assert os.listdir(ephemeral) == [], f"left: {os.listdir(ephemeral)}"
