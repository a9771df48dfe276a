"""`cmake --install <build>` for the tests, with CMake's install manifest of their own.

CMake writes the build folder's install_manifest.txt at every install; a test that ran
`cmake --install` on the developer's build/ would rewrite it under their feet. Here the
build's install script runs from a copy whose only change is where that manifest goes.
(The program's uninstall never reads it: the install writes its own uninstaller.)

Python standard library only."""

import os
import subprocess
import tempfile


def _private_script(build, folder):
    """A copy of <build>/cmake_install.cmake in `folder` that writes its manifest there."""
    with open(os.path.join(build, "cmake_install.cmake")) as text:
        script = text.read()
    written = f'file(WRITE "{build}/${{CMAKE_INSTALL_MANIFEST}}"'
    if script.count(written) != 1:
        raise RuntimeError(f"{build}/cmake_install.cmake does not write its manifest as {written!r}")
    script = script.replace(written, f'file(WRITE "{folder}/${{CMAKE_INSTALL_MANIFEST}}"')
    path = os.path.join(folder, "cmake_install.cmake")
    with open(path, "w") as copy:
        copy.write(script)
    return path


def install(build, prefix=None, destdir=None, env=None, wrapper=(), timeout=120):
    """Installs `build` as `cmake --install <build> [--prefix <prefix>]` would, with DESTDIR
    `destdir` (none when None). `wrapper` goes before the command (another user, another
    mount namespace). Returns the CompletedProcess; stdout and stderr as text."""
    build = os.path.abspath(build)
    env = dict(os.environ if env is None else env)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = destdir
    with tempfile.TemporaryDirectory(prefix="korvenhale-manifest-") as folder:
        argv = ["cmake"]
        if prefix is not None:
            argv.append(f"-DCMAKE_INSTALL_PREFIX={prefix}")
        argv += ["-P", _private_script(build, folder)]
        return subprocess.run([*wrapper, *argv], env=env, capture_output=True, text=True, timeout=timeout, cwd=build)
