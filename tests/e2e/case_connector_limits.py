"""The connector against a crowd and a quick restart. Started with the soft descriptor limit
of a desktop session (1024), the program raises its own to the hard limit. Over a thousand
silent connections leave it taking a second launch (status 0) and a new extension, and the
extension's idle connection still answers. Ended while the extension holds a connection,
so that its port keeps TIME_WAIT entries, it is started again on the same port and
answers a ping at once."""

import os
import resource
import signal
import socket
import time

import extension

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
