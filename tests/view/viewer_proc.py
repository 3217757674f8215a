"""Runs `veriviri view` on a sample recording for the viewer's tests, and a small WebSocket
client on plain sockets (so a test can send what a browser never would)."""
import base64
import os
import re
import signal
import socket
import struct
import subprocess


def make_recording(path, frames):
    subprocess.run([os.environ["VERIVIRI_SAMPLEGEN"], path, "--frames", str(frames)],
                   check=True, stdout=subprocess.DEVNULL)


class Viewer:
    """`veriviri view URI --port 0`, stopped with Ctrl-C (SIGINT) on exit."""

    def __init__(self, uri, cwd, *extra):
        self.proc = subprocess.Popen([os.environ["VERIVIRI_CLI"], "view", uri, "--port", "0",
                                      *extra], cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"at (http://([0-9.]+):(\d+)/)", line)
        if not m:
            self.proc.kill()
            raise RuntimeError("no address printed: %r %s" % (line, self.proc.stderr.read()))
        self.url, self.host, self.port = m.group(1), m.group(2), int(m.group(3))
        self.origin = "http://%s:%d" % (self.host, self.port)

    def stop(self):
        """Ctrl-C; the exit code, standard output and standard error."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        out, err = self.proc.communicate(timeout=20)
        return self.proc.returncode, out, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.stop()


def http(viewer, method, path):
    """Status code of one plain HTTP request."""
    with socket.create_connection((viewer.host, viewer.port), timeout=5) as s:
        s.sendall(("%s %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n"
                   % (method, path, viewer.host, viewer.port)).encode())
        head = s.recv(4096).decode("latin-1")
    return int(head.split()[1])


class WsClient:
    """A WebSocket client that sends masked frames as a browser does, or anything else."""

    def __init__(self, viewer, origin=None, host=None):
        self.sock = socket.create_connection((viewer.host, viewer.port), timeout=5)
        key = base64.b64encode(os.urandom(16)).decode()
        host = host or "%s:%d" % (viewer.host, viewer.port)
        origin = origin if origin is not None else viewer.origin
        req = ("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (host, key))
        if origin:
            req += "Origin: %s\r\n" % origin
        self.sock.sendall((req + "\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("handshake refused")
            head += chunk
        self.status = int(head.split()[1])
        self.closed = False

    def send_frame(self, opcode, payload, fin=True):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([(0x80 if fin else 0) | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + body)

    def send_text(self, text):
        self.send_frame(1, text.encode())

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("closed")
            data += chunk
        return data

    def recv(self):
        """(opcode, payload) of the next message; opcode 8 once the server closed."""
        b0, b1 = self._exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._exact(8))[0]
        payload = self._exact(n)
        if b0 & 0x0F == 8:
            self.closed = True
        return b0 & 0x0F, payload

    def close(self):
        try:
            self.send_frame(8, b"\x03\xe8")
        except OSError:
            pass
        self.sock.close()
