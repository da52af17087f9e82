"""Scripted MongoDB peers on loopback and the probe runner for the client's wire tests."""
import os
import subprocess
import threading
import time

import pytest
import mockupdb
from mockupdb import MockupDB, OpMsg

# This MockupDB predates the exhaust-allowed bit (16) of OP_MSG and refuses
# it as reserved; the client sets it on awaited status checks.
mockupdb._ALL_OP_MSG_FLAGS |= 1 << 16

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
PROBE = os.path.join(BUILD, "tests", "mongo", "mongo_probe")


class Seen:
    """One request as the peer received it."""

    def __init__(self, request):
        self.request = request
        self.doc = request.doc
        self.name = next(iter(self.doc)) if self.doc else ""
        self.op_msg = isinstance(request, OpMsg)
        self.flags = request.flags
        self.request_id = request.request_id
        self.client_port = request.client_port
        self.namespace = request.namespace
        self.at = time.monotonic()


class Peer:
    """A MockupDB server answering isMaster with `hello` and everything else
    through `handler(seen)`: a reply dict, "hangup", or None for {ok: 1}."""

    def __init__(self, hello, handler=None):
        self.server = MockupDB(request_timeout=3600)
        self.port = self.server.run()
        self.address = "127.0.0.1:%d" % self.port
        self.hello = hello
        self.handler = handler
        self.seen = []
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while self.running:
            try:
                request = self.server.receives(timeout=0.2)
            except AssertionError:
                continue
            if request is None:
                return
            seen = Seen(request)
            with self.lock:
                self.seen.append(seen)
            if seen.name.lower() == "ismaster":
                hello = self.hello(seen) if callable(self.hello) else self.hello
                request.replies(dict(hello, ok=1))
                continue
            answer = self.handler(seen) if self.handler else None
            if answer == "hangup":
                request.hangup()
            else:
                request.replies(answer if answer is not None else {"ok": 1})

    def requests(self, name=None):
        with self.lock:
            return [s for s in self.seen if name is None or s.name == name]

    def stop(self):
        self.running = False
        self.server.stop()


def run_probe(uri, *args, timeout=60):
    """Runs the probe; returns (lines of its report, exit status, seconds taken)."""
    if not os.path.exists(PROBE):
        pytest.skip("mongo_probe is not built in %s" % BUILD)
    started = time.monotonic()
    done = subprocess.run([PROBE, uri, *args], capture_output=True, text=True, timeout=timeout)
    return done.stdout.splitlines(), done.returncode, time.monotonic() - started
