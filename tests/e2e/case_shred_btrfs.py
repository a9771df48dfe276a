"""The data folder on btrfs, which writes changed data to new blocks: the program turns
copy-on-write off for `ephemeral/`, so that a shred overwrites the very blocks an export
used. After a lock, or a SIGTERM, the raw image holds none of the exports' plaintext.
Where the attribute is not on and cannot be set at start, one line says so."""

import os
import signal

import disk_image
from disk_image import Image

ENDS_PROGRAM = True
NEEDS_ROOT = True
TOOLS = disk_image.TOOLS

SIZE = 256 * disk_image.MiB
NOTICE = ("korvenhale: shredding cannot reach the old blocks in {path}: it lies on a copy-on-write file system "
          "and copy-on-write is on for it\n")


def exports_reach_the_disk(session, image):
    main = session.wait_for_window("Korvenhale")
    session.scenario(main, "shred.two_exports")
    with session.step("the exports are on the disk"):
        assert disk_image.copy_on_write_off(disk_image.ephemeral_dir(image)), "ephemeral/ copies on write"
        assert image.on_disk() >= 2 * 32768, f"{image.on_disk()} marker lines on the disk"
    return main


def run(session):
    # ephemeral/ found empty at start: the start turns copy-on-write off.
    with Image(session, "lock", "btrfs", SIZE) as image:
        env = disk_image.data_env(image)
        disk_image.make_ephemeral_dir(image)
        session.launch(env)
        main = exports_reach_the_disk(session, image)
        session.scenario(main, "shred.lock")
        with session.step("after the lock the raw image holds no plaintext"):
            session.wait_for(lambda: os.listdir(disk_image.ephemeral_dir(image)) == [], 10, "ephemeral/ to empty")
            # No exit-time shred: what the lock left is what stays.
            session.program.send_signal(signal.SIGKILL)
            session.program.wait(timeout=20)
            assert "shredding cannot reach" not in session.program_stderr(), session.program_stderr()
            assert image.left() == 0, f"{image.left()} marker lines left in the raw image"

    # No ephemeral/ yet: the first export makes it and turns copy-on-write off.
    with Image(session, "term", "btrfs", SIZE) as image:
        session.launch(disk_image.data_env(image))
        exports_reach_the_disk(session, image)
        with session.step("after SIGTERM the raw image holds no plaintext"):
            session.program.send_signal(signal.SIGTERM)
            assert session.program.wait(timeout=20) == 0, "exit status"
            assert image.left() == 0, f"{image.left()} marker lines left in the raw image"

    # ephemeral/ already holds something of its own and copies on write: the start leaves
    # it as it is and says what shredding cannot do there.
    with Image(session, "notice", "btrfs", SIZE) as image:
        env = disk_image.data_env(image)
        ephemeral = disk_image.make_ephemeral_dir(image)
        with open(os.path.join(ephemeral, "nota.txt"), "wb") as note:
            note.write(b"not an export\n")
        session.launch(env)
        session.wait_for_window("Korvenhale")
        with session.step("the start says that shredding cannot reach the old blocks"):
            expected = NOTICE.format(path=ephemeral)
            session.wait_for(lambda: expected in session.program_stderr(), 10, "the line")
            assert session.program_stderr().count("shredding cannot reach") == 1, session.program_stderr()
            assert not disk_image.copy_on_write_off(ephemeral), "the attribute changed on a folder in use"
