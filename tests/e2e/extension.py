"""The browser extension's side of the connector, for the cases that talk to it: an RFC 6455
WebSocket client (text frames only) and the ping the extension sends.

Python standard library only."""

import base64
import hashlib
import os
import socket
import struct
import threading


class HandshakeRefused(Exception):
    pass


class WebSocketClient:
    """An RFC 6455 client, text frames only."""

    GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self, port, origin, timeout=5.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        key = base64.b64encode(os.urandom(16))
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n"
                          % (port, key, origin.encode()))
        head = self._read_until(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = lines[0]
        self.headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:] if line)}
        if not self.status.startswith("HTTP/1.1 101 "):
            body = self.buffer + self._read_rest()
            self.sock.close()
            raise HandshakeRefused(f"{self.status}: {body.decode(errors='replace')}")
        expected = base64.b64encode(hashlib.sha1(key + self.GUID).digest()).decode()
        if self.headers.get("sec-websocket-accept") != expected:
            raise AssertionError(f"Sec-WebSocket-Accept {self.headers.get('sec-websocket-accept')!r}, "
                                 f"expected {expected!r}")

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the connector closed the connection")
        self.buffer += chunk

    def _read_rest(self):
        data = b""
        while chunk := self.sock.recv(65536):
            data += chunk
        return data

    def _read_until(self, marker):
        while marker not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(marker, 1)
        return head

    def _take(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        elif length < 1 << 16:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def receive_frame(self):
        first, second = self._take(2)
        if second & 0x80:
            raise AssertionError("the server masked its frame")
        length = second & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", self._take(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", self._take(8))
        return first & 0x0F, self._take(length)

    def request(self, text):
        """Sends one text message and returns the text of the reply."""
        try:
            self.send_frame(0x1, text.encode())
            opcode, payload = self.receive_frame()
        except OSError as error:
            raise AssertionError(f"{text}: {error}") from error
        if opcode != 0x1:
            raise AssertionError(f"reply with opcode {opcode:#x}: {payload!r}")
        return payload.decode()

    def close(self):
        """Sends a close frame; returns the server's reply frame."""
        try:
            self.send_frame(0x8, struct.pack("!H", 1000))
            return self.receive_frame()
        except OSError as error:
            raise AssertionError(f"closing: {error}") from error
        finally:
            self.sock.close()


def ping(client, number, locked):
    """The extension's ping; asserts the exact pong."""
    with_lock = "true" if locked else "false"
    expected = f'{{"id":{number},"locked":{with_lock},"status":"running","type":"desktop:pong"}}'
    answer = client.request(f'{{"type":"desktop:ping","id":{number}}}')
    assert answer == expected, f"ping {number} answered {answer!r}, expected {expected!r}"


def connect(session, origin):
    """The connector listens once the setup step has run; an extension retries until it does."""
    def attempt():
        try:
            return WebSocketClient(session.port, origin)
        except HandshakeRefused as error:
            raise AssertionError(f"handshake refused: {error}") from error
        except OSError:
            return None  # not listening yet
    return session.wait_for(attempt, 20, f"the connector on 127.0.0.1:{session.port}", interval=0.1)


def upgrade_request(port, origin):
    """The extension's upgrade request, as one piece of bytes."""
    key = base64.b64encode(os.urandom(16))
    return (b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: %s\r\n\r\n"
            % (port, key, origin.encode()))


class Flooder:
    """A connection past its handshake that sends empty masked binary frames as fast as the
    connector takes them, on a thread of its own, until stopped."""

    def __init__(self, port, origin):
        self.client = WebSocketClient(port, origin)
        self.sent = 0
        self.flooding = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._flood, daemon=True)
        self._thread.start()

    def _flood(self):
        chunk = (b"\x82\x80" + os.urandom(4)) * 10000
        try:
            while not self._stop.is_set():
                self.client.sock.sendall(chunk)
                self.sent += len(chunk)
                if self.sent >= 8 << 20:
                    self.flooding.set()
        except OSError:
            pass
        self.flooding.set()

    def stop(self):
        """Stops it; whether it was still flooding then (the connector never closed it)."""
        alive = self._thread.is_alive()
        self._stop.set()
        self.client.sock.shutdown(socket.SHUT_RDWR)
        self._thread.join(10)
        self.client.sock.close()
        return alive
