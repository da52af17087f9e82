"""The service against a database that fails: gone under load, cut off
mid-reply, garbled replies, a reply that never comes."""
import os
import re
import socket
import struct
import threading
import time
from collections import Counter

import bson
import pytest

import service_process
from mongo_peer import (HANGUP, OP_MSG, SILENT, CutOff, encode_reply, hello_reply, inserted, op_msg_frame,
                        op_reply_frame)
from service_process import body_of, post_data, read_answer, status_of

NAME = r"connection\(127\.0\.0\.1:27017\[-\d+\]\) "
# What an insert broken by the database going away may report: a failure on
# an open connection, or the handshake of a new one failing on its dial or
# on its own exchange.
ON_OPEN = (NAME + r"(socket was unexpectedly closed: EOF"
           r"|incomplete read of message header: .+|incomplete read of full message: .+"
           r"|unable to write wire message to network: .+|connection is closed)")
NETWORK_TEXT = re.compile(
    ON_OPEN + r"|connection\(\) error occured during connection handshake: "
    r"(dial tcp 127\.0\.0\.1:27017: .+|" + ON_OPEN + ")")


def reading(raw):
    doc = bson.decode(raw)
    return doc["Temperature"], doc["Humidity"]


class Posting:
    """Clients posting distinct readings on keep-alive connections until told
    to stop (or per_client readings each). results: (t, h, status or None for
    no answer, when sent)."""

    def __init__(self, port, clients, per_client=400):
        self.results, self._lock, self._stop = [], threading.Lock(), threading.Event()
        self._threads = [threading.Thread(target=self._client, args=(port, i, per_client)) for i in range(clients)]
        for t in self._threads:
            t.start()

    def _client(self, port, i, per_client):
        mine = []
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=40) as s:
                for j in range(per_client):
                    if self._stop.is_set():
                        break
                    body = f'{{"t": {i + 1}, "h": {j + 1}}}'.encode()
                    sent = time.monotonic()
                    s.sendall(b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              str(len(body)).encode() + b"\r\n\r\n" + body)
                    answer = read_answer(s)
                    mine.append((float(i + 1), float(j + 1), status_of(answer) if answer else None, sent))
                    if not answer:
                        break
        except OSError:
            mine.append((float(i + 1), None, None, time.monotonic()))
        with self._lock:
            self.results.extend(mine)

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(60)
        assert not any(t.is_alive() for t in self._threads)
        return Counter(r[2] for r in self.results)


def test_database_closed_under_load_then_back(peer, peers, service_factory):
    """64 clients post while the database goes away and a new one comes back
    on the same address: every request is answered, nothing is stored twice,
    and 200s resume without a restart."""
    # A slow reply keeps many inserts in flight at the moment the peer goes.
    first = peer
    first.respond = lambda m: time.sleep(0.05) if m.name == "insert" else None
    service = service_factory()
    service.wait_listening()
    load = Posting(service.port, 64)
    time.sleep(0.7)
    first.close()
    time.sleep(2.0)
    second = peers(port=27017)
    reopened = time.monotonic()
    time.sleep(3.0)
    statuses = load.stop()
    results = load.results
    assert service.proc.poll() is None

    assert set(statuses) <= {200, 500}, statuses
    assert statuses[500] > 0, "closing the database broke no insert"
    late = [r for r in results if r[3] > reopened + 1.5]
    assert late and all(r[2] == 200 for r in late), Counter(r[2] for r in late)
    assert second.inserts()

    stored = Counter(reading(m.documents()[0]) for p in (first, second) for m in p.inserts())
    assert max(stored.values()) == 1, [k for k, n in stored.items() if n > 1][:5]
    answered_200 = {(r[0], r[1]) for r in results if r[2] == 200}
    assert answered_200 <= set(stored)

    assert service.wait_output(lambda s: len(s.stderr_lines) >= statuses[500])
    lines = service.stderr_lines
    assert len(lines) == statuses[500]
    assert all(NETWORK_TEXT.fullmatch(l) for l in lines), [l for l in lines if not NETWORK_TEXT.fullmatch(l)][:3]


def ok_reply(msg):
    return encode_reply(msg, inserted())


def with_length(raw, length):
    return struct.pack("<i", length) + raw[4:]


def doc_with_length(length):
    raw = bson.encode(inserted())
    return struct.pack("<i", length) + raw[4:]


ON_CONNECTION = "connection(127.0.0.1:27017[-4]) "  # monitors take 2 and 3, the ping's connection 4

# The insert's reply as the peer sends it, and the one line the service writes.
BAD_REPLIES = [
    ("hang up before a byte", lambda m: HANGUP,
     ON_CONNECTION + "socket was unexpectedly closed: EOF"),
    ("half the length field", lambda m: CutOff(ok_reply(m)[:2]),
     ON_CONNECTION + "incomplete read of message header: unexpected EOF"),
    ("the length field alone", lambda m: CutOff(ok_reply(m)[:4]),
     ON_CONNECTION + "socket was unexpectedly closed: EOF"),
    ("part of the header", lambda m: CutOff(ok_reply(m)[:10]),
     ON_CONNECTION + "incomplete read of full message: unexpected EOF"),
    ("part of the body", lambda m: CutOff(ok_reply(m)[:-5]),
     ON_CONNECTION + "incomplete read of full message: unexpected EOF"),
    ("length over the maximum", lambda m: with_length(ok_reply(m), 48000001),
     ON_CONNECTION + "length of read message too large: length of read message too large"),
    ("length below a header", lambda m: with_length(ok_reply(m), 8) + b"\0" * 4,
     "malformed wire message: insufficient bytes"),
    ("no flags", lambda m: struct.pack("<iiii", 18, 7, m.request_id, OP_MSG) + b"\0\0",
     "malformed wire message: missing OP_MSG flags"),
    ("section longer than the message",
     lambda m: op_msg_frame(m, b"\0" + doc_with_length(200) + b"\0" * 8),
     "malformed wire message: insufficient bytes to read single document"),
    ("document length short of its terminator",
     lambda m: op_msg_frame(m, b"\0" + doc_with_length(len(bson.encode(inserted())) - 3)),
     re.compile(r"malformed OP_MSG: invalid document: \S.*")),
    ("document sequence longer than the message",
     lambda m: op_msg_frame(m, b"\0" + bson.encode({"ok": 1.0}) + b"\1" + struct.pack("<i", 300) + b"x\0"),
     "malformed wire message: insufficient bytes to read document sequence"),
    ("unknown section kind", lambda m: op_msg_frame(m, b"\7" + bson.encode({"ok": 1.0})),
     "malformed wire message: uknown section type 7"),
    ("answered with a query", lambda m: struct.pack("<iiii", 16 + 4, 7, m.request_id, 2004) + b"\0" * 4,
     "cannot decode result from OP_QUERY"),
]


@pytest.mark.parametrize("reply, text", [c[1:] for c in BAD_REPLIES], ids=[c[0] for c in BAD_REPLIES])
def test_bad_reply_fails_that_insert_and_the_service_goes_on(peer, service_factory, reply, text):
    failed = []
    peer.respond = lambda m: (failed.append(m) or reply(m)) if m.name == "insert" and not failed else None
    one_insert_fails_then_the_next_succeeds(service_factory, text)
    assert len(peer.inserts()) == 2


def one_insert_fails_then_the_next_succeeds(service_factory, text):
    service = service_factory()
    service.wait_listening()
    answer = post_data(service.port, '{"t": 1, "h": 2}')
    assert status_of(answer) == 500 and body_of(answer) == b'""'
    assert service.wait_output(lambda s: s.err.endswith(b"\n"))
    (line,) = service.stderr_lines
    if isinstance(text, str):
        assert line == text
    else:
        assert text.fullmatch(line), line
    # The next insert finds the database again.
    assert status_of(post_data(service.port, '{"t": 3, "h": 4}')) == 200
    assert service.proc.poll() is None


@pytest.mark.parametrize("max_wire, session_timeout", [(8, None), (5, 30)],
                         ids=["no session time-out", "before sessions"])
def test_hang_up_on_a_server_without_sessions_fails_that_insert_alone(peer, service_factory, max_wire,
                                                                    session_timeout):
    failed = []
    peer.hello = hello_reply(max_wire=max_wire, session_timeout=session_timeout)
    peer.respond = lambda m: (failed.append(m) or HANGUP) if m.name == "insert" and not failed else None
    one_insert_fails_then_the_next_succeeds(service_factory, ON_CONNECTION + "socket was unexpectedly closed: EOF")
    assert all("lsid" not in m.doc for m in peer.inserts())


# A server before 3.6 gets the insert as a legacy query and answers with a
# reply message; what that reply may get wrong.
BAD_LEGACY_REPLIES = [
    ("answered with a command message", lambda m: op_msg_frame(m, b"\0" + bson.encode({"ok": 1.0})),
     "malformed wire message: incorrect opcode"),
    ("flags alone", lambda m: op_reply_frame(m, body=b"\0" * 4), "malformed OP_REPLY: missing cursorID"),
    ("no starting point", lambda m: op_reply_frame(m, body=b"\0" * 12), "malformed OP_REPLY: missing startingFrom"),
    ("no count", lambda m: op_reply_frame(m, body=b"\0" * 16), "malformed OP_REPLY: missing numberReturned"),
    ("document cut short", lambda m: op_reply_frame(m, body=struct.pack("<iqii", 0, 0, 0, 1) + b"\x20\0\0\0\x10"),
     "malformed OP_REPLY: could not read documents from reply"),
    ("cursor not found", lambda m: op_reply_frame(m, flags=1), "cursor not found"),
    ("no document", lambda m: op_reply_frame(m, number=0, docs=()), "command returned no documents"),
    ("two documents", lambda m: op_reply_frame(m, number=2, docs=({"ok": 1.0}, {"ok": 1.0})),
     "command returned multiple documents"),
    ("count says two", lambda m: op_reply_frame(m, number=2),
     "number of documents returned does not match numberReturned field"),
    ("query failure", lambda m: op_reply_frame(m, flags=2, docs=({"$err": "no such thing", "code": 2},)),
     "(command failure) no such thing"),
]


@pytest.mark.parametrize("reply, text", [c[1:] for c in BAD_LEGACY_REPLIES], ids=[c[0] for c in BAD_LEGACY_REPLIES])
def test_bad_legacy_reply_fails_that_insert(peer, service_factory, reply, text):
    failed = []
    peer.hello = hello_reply(max_wire=5)
    peer.respond = lambda m: (failed.append(m) or reply(m)) if m.name == "insert" and not failed else None
    one_insert_fails_then_the_next_succeeds(service_factory, text)


def test_silent_database_holds_only_its_own_request(peer, service_factory):
    peer.respond = lambda m: SILENT if m.name == "insert" and reading(m.documents()[0])[0] == 99 else None
    service = service_factory()
    service.wait_listening()
    body = b'{"t": 99, "h": 1}'
    held = socket.create_connection(("127.0.0.1", service.port), timeout=5)
    try:
        held.sendall(b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(len(body)).encode() +
                     b"\r\n\r\n" + body)
        assert peer.wait_for(lambda: peer.inserts(), 5)
        (silent,) = peer.inserts()

        for h in range(1, 21):
            assert status_of(post_data(service.port, f'{{"t": 5, "h": {h}}}')) == 200
        others = peer.inserts()[1:]
        assert len(others) == 20
        assert all(m.conn != silent.conn for m in others)

        held.settimeout(1.0)
        with pytest.raises(socket.timeout):
            held.recv(1)
        assert service.stderr_lines == []
    finally:
        held.close()


def slow_inserts(delay, held):
    """A respond hook that holds each insert's reply for delay seconds and
    keeps the highest number of inserts held at once in held["max"]."""
    lock = threading.Lock()
    held.update(now=0, max=0)

    def respond(m):
        if m.name != "insert":
            return None
        with lock:
            held["now"] += 1
            held["max"] = max(held["max"], held["now"])
        time.sleep(delay)
        with lock:
            held["now"] -= 1
        return None

    return respond


def post_all_at_once(port, bodies, timeout=60):
    """One connection per body, all sent together; returns the statuses in order."""
    statuses = [None] * len(bodies)
    start = threading.Barrier(len(bodies))

    def client(i):
        start.wait()
        try:
            statuses[i] = status_of(post_data(port, bodies[i]))
        except OSError:
            pass

    threads = [threading.Thread(target=client, args=(i,)) for i in range(len(bodies))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return statuses


def test_more_inserts_than_the_pool_holds_wait_their_turn(peer, service_factory):
    held = {}
    peer.respond = slow_inserts(1.0, held)
    service = service_factory()
    service.wait_listening()
    statuses = post_all_at_once(service.port, [f'{{"t": 1, "h": {h}}}' for h in range(1, 151)])
    assert statuses == [200] * 150
    assert held["max"] == 100
    assert peer.connections <= 2 + 100  # the two monitors, and the pool at its limit
    assert len(peer.inserts()) == 150


TSAN_BUILD_DIR = os.environ.get("TSAN_BUILD_DIR")


@pytest.mark.skipif(not TSAN_BUILD_DIR,
                    reason="TSAN_BUILD_DIR is unset: it names a build made with -DSANITIZE=thread")
def test_no_data_race_under_load_faults_and_shutdown(peer, peers, service_factory, monkeypatch, tmp_path):
    """The service built with ThreadSanitizer through pool contention, many
    clients with broken replies and malformed requests beside them, the
    database going away and back, the monitors' ticks, and the disconnect at
    the end of serving: not one report."""
    from test_service_hostile import hammer

    monkeypatch.setattr(service_process, "BINARY", os.path.join(TSAN_BUILD_DIR, "src", "readings"))
    env = {"TSAN_OPTIONS": f"halt_on_error=0 exitcode=66 log_path={tmp_path / 'race'}"}
    held = {}
    first = peer
    first.respond = slow_inserts(1.0, held)
    started = time.monotonic()
    service = service_factory(env=env)
    service.wait_listening(120)
    with open(f"/proc/{service.proc.pid}/maps") as maps:
        assert "libtsan" in maps.read(), f"{service_process.BINARY} is not built with ThreadSanitizer"

    statuses = post_all_at_once(service.port, [f'{{"t": 2, "h": {h}}}' for h in range(1, 131)], 120)
    assert statuses == [200] * 130 and held["max"] == 100

    inserts = iter(range(1, 1_000_000))

    def cut_every_seventh(m):
        if m.name == "insert" and next(inserts) % 7 == 0:
            return CutOff(ok_reply(m)[:10])
        return None

    first.respond = cut_every_seventh
    load = Posting(service.port, 32, per_client=15)
    outcomes = hammer(service.port, seed=3, count=300)
    assert all(not data or data.startswith(b"HTTP/1.") for data, _ in outcomes)
    statuses = load.stop()
    assert set(statuses) == {200, 500}, statuses

    load = Posting(service.port, 16)
    time.sleep(0.5)
    first.close()
    time.sleep(1.0)
    peers(port=27017)
    time.sleep(2.0)
    assert set(load.stop()) <= {200, 500}
    assert status_of(post_data(service.port, '{"t": 3, "h": 4}')) == 200

    # Past one heartbeat, so that both monitors have checked again.
    time.sleep(max(0.0, started + 11.0 - time.monotonic()))
    assert status_of(post_data(service.port, '{"t": 3, "h": 5}')) == 200
    assert service.proc.poll() is None

    # Serving that ends at once takes the disconnect path with the monitors running.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        ending = service_factory(port=taken.getsockname()[1], env=env)
        assert ending.wait(120) == 0
    found = sorted(tmp_path.glob("race*"))
    assert not found, "\n".join(p.read_text() for p in found)[:30000]
