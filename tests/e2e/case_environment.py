"""An environment that cannot host the program is no crash: without a display, or without a
home folder, the program as it ships writes one line saying what is missing and what to
set, and ends with status 1 (not SIGABRT, no fatal report, no core dump). A relative HOME
is no home folder: it would name another data folder from every working folder, so
nothing is made below the working folder."""

import os
import subprocess

PRODUCT = True

NO_DISPLAY = ("korvenhale: no display: DISPLAY is not set; set it to the X display to show the program on "
              "(for example DISPLAY=:0), or start the program from the desktop session\n")
NO_HOME = ("korvenhale: no home folder: HOME is not set; set HOME to your home folder (or XDG_DATA_HOME to an "
           "absolute folder for the program's data)\n")

CASES = [
    # (what, variables removed, variables set, the line)
    ("no DISPLAY", ["DISPLAY"], {}, NO_DISPLAY),
    ("no HOME", ["HOME", "XDG_DATA_HOME"], {}, NO_HOME),
    ("no HOME, a relative XDG_DATA_HOME", ["HOME"], {"XDG_DATA_HOME": "datos"}, NO_HOME),
    ("a relative HOME", ["XDG_DATA_HOME"], {"HOME": "rel"}, NO_HOME),
    ("a relative HOME, a relative XDG_DATA_HOME", [], {"HOME": "./rel", "XDG_DATA_HOME": "datos"}, NO_HOME),
]


def run(session):
    for what, removed, added, line in CASES:
        with session.step(f"start the product with {what}"):
            env = session.env()
            for name in removed:
                env.pop(name, None)
            env.update(added)
            result = subprocess.run([session.binary], env=env, cwd=session.root, stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=60)
            stderr = result.stderr.decode("utf-8", errors="replace")
            assert result.returncode == 1, f"status {result.returncode}: {stderr}"
            assert stderr == line, f"standard error: {stderr!r}"
            made = [name for name in ("rel", "datos") if os.path.lexists(os.path.join(session.root, name))]
            assert not made, f"made below the working folder: {made}"
