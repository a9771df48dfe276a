"""The connector against a crowd and a quick restart. Started with the soft descriptor limit
of a desktop session (1024), the program raises its own to the hard limit. Over a thousand
silent connections leave it taking a second launch (status 0) and a new extension, and the
extension's idle connection still answers. Another real user's 64 connections, each with a
whole upgrade request, and two clients flooding theirs with empty frames leave the
extension's new connections and pings answered; the other user's connections are closed
without a byte. Ended while the extension holds a connection,
so that its port keeps TIME_WAIT entries, it is started again on the same port and
answers a ping at once."""

import os
import pwd
import resource
import shutil
import signal
import socket
import subprocess
import time

import extension
import harness

ORIGIN = "chrome-extension://abcdefghijklmnop"
SILENT = 1100
DESKTOP_SOFT_LIMIT = 1024


def open_files_limits(pid):
    """The soft and hard "Max open files" of a process, as /proc shows them."""
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return soft, hard
    raise AssertionError(f"no open-files line in /proc/{pid}/limits")


def time_wait_on(port):
    """Whether a connection whose local port is `port` waits in TIME_WAIT."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "06" and int(fields[1].split(":")[1], 16) == port:
                return True
    return False


def launch_with_desktop_limit(session, extra_env=None):
    """Starts the program with a soft limit of 1024 on open descriptors, as a desktop does;
    this process keeps its own limit for the crowd it opens."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(DESKTOP_SOFT_LIMIT, hard), hard))
    try:
        return session.launch(extra_env)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


# Run as another user: opens COUNT connections to PORT, each with the extension's upgrade
# request, says "sent", then prints what each received before the connector ended it.
OTHER_USER_CLIENT = r"""
import socket, sys, time
port, count, head = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode("latin-1")
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head)
    held.append(s)
print("sent", flush=True)
deadline, results = time.monotonic() + 10, []
for s in held:
    s.settimeout(max(0.01, deadline - time.monotonic()))
    got, ended = 0, False
    try:
        while chunk := s.recv(4096):
            got += len(chunk)
        ended = True
    except socket.timeout:
        pass
    except OSError:
        ended = True
    results.append(f"{got}:{'closed' if ended else 'open'}")
print(" ".join(results), flush=True)
"""


def another_users_crowd_and_flooders(session, port):
    if (os.geteuid() != 0 or not shutil.which("useradd") or not shutil.which("userdel")
            or not os.access("/usr/bin/python3", os.X_OK)):
        reason = "another user needs root, useradd, userdel and /usr/bin/python3"
        if harness.under_ci():
            raise AssertionError(f"CI=true, nothing may be skipped: {reason}")
        print(f"skipped: {reason}")
        return
    name = f"kve{os.getpid()}"
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name], check=True,
                   capture_output=True)
    try:
        user = pwd.getpwnam(name)

        def become():
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)

        head = extension.upgrade_request(port, ORIGIN).decode("latin-1")
        # The system's Python: this one may sit in a folder the other user cannot reach.
        crowd = subprocess.Popen(["/usr/bin/python3", "-c", OTHER_USER_CLIENT, str(port), "64", head], cwd="/",
                                 preexec_fn=become, stdout=subprocess.PIPE, text=True)
        flooders = []
        try:
            with session.step("another user sends 64 upgrade requests; two clients flood theirs"):
                assert crowd.stdout.readline().strip() == "sent"
                flooders = [extension.Flooder(port, ORIGIN) for _ in range(2)]
                for flooder in flooders:
                    assert flooder.flooding.wait(60), "a flooder could not send"
            with session.step("meanwhile the extension's new connections and pings are answered"):
                opened, pinged = [], []
                for number in range(20):
                    started = time.monotonic()
                    client = extension.WebSocketClient(port, ORIGIN)
                    opened.append(time.monotonic() - started)
                    for k in range(5):
                        started = time.monotonic()
                        extension.ping(client, 100 * number + k, locked=True)
                        pinged.append(time.monotonic() - started)
                    client.close()
                opened.sort()
                pinged.sort()
                print(f"new connection to 101: median {opened[len(opened) // 2] * 1000:.1f} ms,"
                      f" longest {opened[-1] * 1000:.1f} ms; ping: median {pinged[len(pinged) // 2] * 1000:.1f} ms,"
                      f" longest {pinged[-1] * 1000:.1f} ms")
                # Generous bounds: a thread held by a flooder answers only once it stops.
                assert opened[-1] < 2 and pinged[-1] < 2, "the extension waited for the flooders"
            with session.step("the flooders were never cut off, and the other user's connections got nothing"):
                for flooder in flooders:
                    assert flooder.stop(), "a flooder's connection ended"
                flooders = []
                results = crowd.stdout.readline().split()
                assert results == ["0:closed"] * 64, f"the other user's connections: {results}"
                assert crowd.wait(30) == 0
        finally:
            for flooder in flooders:
                flooder.stop()
            if crowd.poll() is None:
                crowd.kill()
                crowd.wait()
    finally:
        subprocess.run(["userdel", name], capture_output=True)


def run(session):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < SILENT + 256:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    else:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, SILENT + 256), hard))
    program = launch_with_desktop_limit(session)
    port = session.port
    with session.step("the extension connects"):
        idle = extension.connect(session, ORIGIN)
        extension.ping(idle, 1, locked=True)

    with session.step("the program raised its soft descriptor limit to the hard one"):
        program_soft, program_hard = open_files_limits(program.pid)
        assert program_soft == program_hard, f"Max open files: soft {program_soft}, hard {program_hard}"

    silent = []
    try:
        with session.step(f"{SILENT} silent connections"):
            for _ in range(SILENT):
                silent.append(socket.create_connection(("127.0.0.1", port), timeout=10))
        with session.step("a second launch hands over meanwhile"):
            status, seconds, stderr = session.launch_again()
            assert status == 0, f"the second launch ended with status {status}: {stderr}"
        with session.step("a new extension is served meanwhile"):
            fresh = extension.WebSocketClient(port, ORIGIN)
            extension.ping(fresh, 2, locked=True)
            fresh.close()
        with session.step("the idle extension connection still answers"):
            extension.ping(idle, 3, locked=True)
    finally:
        for connection in silent:
            connection.close()

    another_users_crowd_and_flooders(session, port)
    with session.step("the idle extension connection still answers after them"):
        extension.ping(idle, 5, locked=True)

    with session.step("the program ends while the extension holds its connection"):
        os.killpg(program.pid, signal.SIGTERM)
        program.wait(timeout=20)
        try:
            assert idle.sock.recv(1) == b"", "the connection stayed open after the program ended"
        finally:
            idle.sock.close()
        session.wait_for(lambda: time_wait_on(port), 10, f"a TIME_WAIT entry on port {port}")

    started = time.monotonic()
    launch_with_desktop_limit(session, {"KORVENHALE_CONNECTOR_PORT": str(port)})
    session.port = port
    with session.step("started again at once, the program answers a ping on the same port"):
        client = extension.connect(session, ORIGIN)
        extension.ping(client, 4, locked=True)
        print(f"restart to the first pong: {(time.monotonic() - started) * 1000:.0f} ms"
              f" (TIME_WAIT still on the port: {time_wait_on(port)})")
        assert "conector local no disponible" not in session.program_stderr(), session.program_stderr()
        client.close()
