"""File-system images on loop devices, for the cases whose faults live on the disk itself
(copy-on-write, a full disk, sparse files): the data folder goes on a mounted image, and
after the image is unmounted and detached its raw bytes are searched for a marker.

Needs root (losetup, mount) and btrfs-progs, e2fsprogs and util-linux (scripts/deps.txt).
Everything lies in the session's private folder, so parallel runs never meet; the image is
unmounted and its loop device detached on every way out, the program ended first."""

import array
import fcntl
import os
import subprocess
import time

# What tests/e2e/web/assets/e2e/shred.js writes, line by line.
MARKER = b"korvenhale-shred-marker"
TOOLS = ("mkfs.btrfs", "mkfs.ext4", "losetup", "mount", "umount", "sync")
MiB = 1 << 20


def _run(argv):
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def count_marker(path):
    """How many times the marker stands in the file, read in pieces that overlap by less
    than a marker so that none is counted twice or missed at a seam."""
    count, tail = 0, b""
    with open(path, "rb") as image:
        while piece := image.read(8 * MiB):
            data = tail + piece
            count += data.count(MARKER)
            tail = data[-(len(MARKER) - 1):]
    return count


class Image:
    """A fresh file system of `kind` ("btrfs" or "ext4") and `size` bytes, mounted at
    `mount_point` while the `with` block runs."""

    def __init__(self, session, name, kind, size):
        self.session = session
        self.path = os.path.join(session.root, f"{name}.img")
        self.mount_point = os.path.join(session.root, name)
        self.kind = kind
        self.size = size
        self.device = None
        self.mounted = False

    def __enter__(self):
        try:
            with open(self.path, "wb") as image:
                image.truncate(self.size)
            mkfs = ["mkfs.btrfs", "-q", "-f"] if self.kind == "btrfs" else ["mkfs.ext4", "-q", "-F", "-m", "0"]
            _run([*mkfs, self.path])
            self.device = _run(["losetup", "--find", "--show", self.path]).strip()
            os.makedirs(self.mount_point, mode=0o700)
            _run(["mount", "-t", self.kind, self.device, self.mount_point])
            self.mounted = True
            os.chmod(self.mount_point, 0o700)
        except BaseException:
            self.detach()
            raise
        return self

    def __exit__(self, *exc):
        self.detach()
        return False

    def on_disk(self):
        """The marker's count in the raw image now: the file system's writes flushed
        through the loop device into the image file first."""
        _run(["sync"])
        return count_marker(self.path)

    def detach(self):
        """Ends the program if it still runs (it may hold files on the image), unmounts and
        detaches. What the loop device wrote is then all in the image file."""
        program = self.session.program
        if program is not None and program.poll() is None:
            self.session._end(program)
        if self.mounted:
            for _ in range(50):
                if subprocess.run(["umount", self.mount_point], capture_output=True).returncode == 0:
                    break
                # Busy: a helper of the program that is still going away.
                time.sleep(0.1)
            else:
                subprocess.run(["umount", "-l", self.mount_point], capture_output=True)
            self.mounted = False
        if self.device:
            subprocess.run(["losetup", "-d", self.device], capture_output=True)
            self.device = None

    def left(self):
        """The marker's count in the raw image once it is unmounted and detached."""
        self.detach()
        return count_marker(self.path)

    def free(self):
        stats = os.statvfs(self.mount_point)
        return stats.f_bavail * stats.f_frsize


def data_env(image):
    """The program's data folder on the image."""
    data = os.path.join(image.mount_point, "data")
    os.makedirs(data, mode=0o700, exist_ok=True)
    return {"XDG_DATA_HOME": data}


def ephemeral_dir(image):
    return os.path.join(image.mount_point, "data", "com.korvenhale.desktop", "ephemeral")


def make_ephemeral_dir(image):
    """ephemeral/ as an earlier run left it, every folder on the way private."""
    path = image.mount_point
    for part in ("data", "com.korvenhale.desktop", "ephemeral"):
        path = os.path.join(path, part)
        os.makedirs(path, mode=0o700, exist_ok=True)
    return path


def copy_on_write_off(path):
    """Whether the folder carries the no-copy-on-write attribute (FS_NOCOW_FL)."""
    fs_ioc_getflags, fs_nocow_fl = 0x80086601, 0x00800000
    flags = array.array("i", [0])
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.ioctl(fd, fs_ioc_getflags, flags, True)
    finally:
        os.close(fd)
    return bool(flags[0] & fs_nocow_fl)
