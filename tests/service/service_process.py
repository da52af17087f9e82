"""The service binary as a child process, and HTTP requests to it."""
import os
import signal
import socket
import subprocess
import threading
import time


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
BINARY = os.path.join(BUILD, "src", "readings")


def built_with_address_sanitizer():
    """The address sanitizer holds freed memory back, so resident-memory checks mean nothing under it."""
    with open(BINARY, "rb") as f:
        return b"__asan_init" in f.read()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """The service binary with its output collected line by line."""

    def __init__(self, env=None, port=None, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=None):
        self.port = port if port is not None else free_port()
        full_env = {k: v for k, v in os.environ.items() if k not in ("GIN_PORT", "GIN_MODE", "TERM")}
        full_env["GIN_PORT"] = str(self.port)
        full_env["GIN_MODE"] = "release"
        for k, v in (env or {}).items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        self.out = bytearray()
        self.err = bytearray()
        self.proc = subprocess.Popen([BINARY], stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=stderr, env=full_env, preexec_fn=preexec_fn)
        self._readers = []
        for stream, buf in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            if stream is not None:
                t = threading.Thread(target=self._pump, args=(stream, buf), daemon=True)
                t.start()
                self._readers.append(t)

    @staticmethod
    def _pump(stream, buf):
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                return
            buf.extend(chunk)

    def wait_listening(self, timeout=40.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"service ended with {self.proc.returncode}: {bytes(self.err)!r}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("service did not start listening")

    def wait_output(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self):
                return True
            time.sleep(0.02)
        return predicate(self)

    def wait(self, timeout=60.0):
        code = self.proc.wait(timeout)
        for t in self._readers:
            t.join(5)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        return self.wait()

    @property
    def stdout_lines(self):
        return bytes(self.out).decode("utf-8", "replace").splitlines()

    @property
    def stderr_lines(self):
        return bytes(self.err).decode("utf-8", "replace").splitlines()


def http(port, raw, timeout=40.0):
    """Sends raw request bytes and reads until the server closes or one answer is whole."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        return read_answer(s)


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = None
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    if length is None:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
    else:
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
    return head + b"\r\n\r\n" + body


def post_data(port, body, extra=b""):
    if isinstance(body, str):
        body = body.encode()
    raw = (b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra +
           b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    return http(port, raw)


def status_of(answer):
    return int(answer.split(b" ", 2)[1])


def body_of(answer):
    return answer.partition(b"\r\n\r\n")[2]
