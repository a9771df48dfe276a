"""The data folder on small ext4 images. Exports shredded at a SIGTERM leave nothing in the
raw image. An export that runs out of space overwrites what it wrote before it removes the
file, so the raw image keeps none of it; a sparse file of 50 GiB is shredded on a 3 GiB
image without filling it, since only the ranges the file holds are overwritten."""

import os
import signal

import disk_image
from disk_image import Image

ENDS_PROGRAM = True
NEEDS_ROOT = True
TOOLS = disk_image.TOOLS

GiB = 1 << 30
FREE = 12 * disk_image.MiB


def marker_lines(size):
    """Lines as the page writes them (tests/e2e/web/assets/e2e/shred.js)."""
    return b"".join(b"%s %07d\n" % (disk_image.MARKER, n) for n in range(size // 32))


def run(session):
    with Image(session, "term", "ext4", 64 * disk_image.MiB) as image:
        session.launch(disk_image.data_env(image))
        main = session.wait_for_window("Korvenhale")
        session.scenario(main, "shred.two_exports")
        with session.step("after SIGTERM the raw image holds no plaintext"):
            assert image.on_disk() >= 2 * 32768, f"{image.on_disk()} marker lines on the disk"
            session.program.send_signal(signal.SIGTERM)
            assert session.program.wait(timeout=20) == 0, "exit status"
            assert image.left() == 0, f"{image.left()} marker lines left in the raw image"

    with Image(session, "full", "ext4", 64 * disk_image.MiB) as image:
        session.launch(disk_image.data_env(image))
        main = session.wait_for_window("Korvenhale")
        with session.step("leave 12 MiB free"):
            filler = os.path.join(image.mount_point, "filler")
            with open(filler, "wb") as fill:
                os.posix_fallocate(fill.fileno(), 0, image.free() - FREE)
            assert abs(image.free() - FREE) < disk_image.MiB, f"{image.free()} bytes free"
        session.scenario(main, "shred.too_big")
        with session.step("the failed export left no plaintext in the raw image"):
            assert os.listdir(disk_image.ephemeral_dir(image)) == [], "ephemeral/ is not empty"
            session.program.send_signal(signal.SIGTERM)
            assert session.program.wait(timeout=20) == 0, "exit status"
            assert "no se pudo destruir" not in session.program_stderr(), session.program_stderr()
            assert image.left() == 0, f"{image.left()} marker lines left in the raw image"

    with Image(session, "sparse", "ext4", 3 * GiB) as image:
        env = disk_image.data_env(image)
        with session.step("an earlier run left a sparse file of 50 GiB"):
            folder = os.path.join(disk_image.make_ephemeral_dir(image), "1700000000000000000-1")
            os.makedirs(folder, mode=0o700)
            with open(os.path.join(folder, "backup.key"), "wb") as sparse:
                sparse.write(marker_lines(disk_image.MiB))
                sparse.seek(25 * GiB)
                sparse.write(marker_lines(disk_image.MiB))
                sparse.truncate(50 * GiB)
            assert image.on_disk() == 2 * 32768, f"{image.on_disk()} marker lines on the disk"
        session.launch(env)
        session.wait_for_window("Korvenhale")
        with session.step("the start shredded it without filling the image"):
            session.wait_for(lambda: os.listdir(disk_image.ephemeral_dir(image)) == [], 60, "the sub-folder to go")
            assert image.free() > 2 * GiB, f"{image.free()} bytes free"
            session.program.send_signal(signal.SIGTERM)
            assert session.program.wait(timeout=20) == 0, "exit status"
            assert "no se pudo destruir" not in session.program_stderr(), session.program_stderr()
            assert image.left() == 0, f"{image.left()} marker lines left in the raw image"
