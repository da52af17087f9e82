"""The service against a database that fails: gone under load, cut off
mid-reply, garbled replies, a reply that never comes."""
import re
import socket
import struct
import threading
import time
from collections import Counter, OrderedDict

import bson
import pytest

from conftest import body_of, post_data, read_answer, status_of
from mongo_peer import HANGUP, OP_MSG, SILENT, CutOff, MongoPeer, encode_reply

NAME = r"connection\(127\.0\.0\.1:27017\[-\d+\]\) "
# What an insert broken by the database going away may report.
NETWORK_TEXT = re.compile(
    NAME + r"(socket was unexpectedly closed: EOF"
    r"|incomplete read of message header: .+|incomplete read of full message: .+"
    r"|unable to write wire message to network: .+|connection is closed)"
    r"|connection\(\) error occured during connection handshake: dial tcp 127\.0\.0\.1:27017: .+")


def reading(raw):
    doc = bson.decode(raw)
    return doc["Temperature"], doc["Humidity"]


def test_database_closed_under_load_then_back(port27017, service_factory):
    """64 clients post while the database goes away and a new one comes back
    on the same address: every request is answered, nothing is stored twice,
    and 200s resume without a restart."""
    clients, per_client = 64, 400
    # A slow reply keeps many inserts in flight at the moment the peer goes.
    first = MongoPeer(port=27017, respond=lambda m: time.sleep(0.05) if m.command == "insert" else None)
    peers = [first]
    try:
        service = service_factory()
        service.wait_listening()
        results = []  # (t, h, status or None, when sent)
        lock = threading.Lock()
        stop = threading.Event()

        def client(i):
            mine = []
            try:
                with socket.create_connection(("127.0.0.1", service.port), timeout=40) as s:
                    for j in range(per_client):
                        if stop.is_set():
                            break
                        t, h = i + 1, j + 1
                        body = f'{{"t": {t}, "h": {h}}}'.encode()
                        sent = time.monotonic()
                        s.sendall(b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                  str(len(body)).encode() + b"\r\n\r\n" + body)
                        answer = read_answer(s)
                        mine.append((float(t), float(h), status_of(answer) if answer else None, sent))
                        if not answer:
                            break
            except OSError:
                mine.append((float(i + 1), None, None, time.monotonic()))
            with lock:
                results.extend(mine)

        threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        time.sleep(0.7)
        first.close()
        time.sleep(2.0)
        second = MongoPeer(port=27017)
        peers.append(second)
        reopened = time.monotonic()
        time.sleep(3.0)
        stop.set()
        for t in threads:
            t.join(45)
        assert not any(t.is_alive() for t in threads)
        assert service.proc.poll() is None

        statuses = Counter(r[2] for r in results)
        assert set(statuses) <= {200, 500}, statuses
        assert statuses[500] > 0, "closing the database broke no insert"
        late = [r for r in results if r[3] > reopened + 1.5]
        assert late and all(r[2] == 200 for r in late), Counter(r[2] for r in late)
        assert second.inserts()

        stored = Counter(reading(m.documents()[0]) for p in peers for m in p.inserts())
        assert max(stored.values()) == 1, [k for k, n in stored.items() if n > 1][:5]
        answered_200 = {(r[0], r[1]) for r in results if r[2] == 200}
        assert answered_200 <= set(stored)

        assert service.wait_output(lambda s: len(s.stderr_lines) >= statuses[500])
        lines = service.stderr_lines
        assert len(lines) == statuses[500]
        assert all(NETWORK_TEXT.fullmatch(l) for l in lines), [l for l in lines if not NETWORK_TEXT.fullmatch(l)][:3]
    finally:
        for p in peers:
            p.close()


def ok_reply(msg):
    return encode_reply(msg, OrderedDict(n=1, ok=1.0))


def with_length(raw, length):
    return struct.pack("<i", length) + raw[4:]


def op_msg(msg, sections):
    body = struct.pack("<I", 0) + sections
    return struct.pack("<iiii", 16 + len(body), 7, msg.request_id, OP_MSG) + body


def doc_with_length(length):
    raw = bson.encode(OrderedDict(n=1, ok=1.0))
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
     lambda m: op_msg(m, b"\0" + doc_with_length(200) + b"\0" * 8),
     "malformed wire message: insufficient bytes to read single document"),
    ("document length short of its terminator",
     lambda m: op_msg(m, b"\0" + doc_with_length(len(bson.encode({"n": 1, "ok": 1.0})) - 3)),
     re.compile(r"malformed OP_MSG: invalid document: \S.*")),
    ("document sequence longer than the message",
     lambda m: op_msg(m, b"\0" + bson.encode({"ok": 1.0}) + b"\1" + struct.pack("<i", 300) + b"x\0"),
     "malformed wire message: insufficient bytes to read document sequence"),
    ("unknown section kind", lambda m: op_msg(m, b"\7" + bson.encode({"ok": 1.0})),
     "malformed wire message: uknown section type 7"),
    ("answered with a query", lambda m: struct.pack("<iiii", 16 + 4, 7, m.request_id, 2004) + b"\0" * 4,
     "cannot decode result from OP_QUERY"),
]


@pytest.mark.parametrize("reply, text", [c[1:] for c in BAD_REPLIES], ids=[c[0] for c in BAD_REPLIES])
def test_bad_reply_fails_that_insert_and_the_service_goes_on(peer, service_factory, reply, text):
    failed = []
    peer.respond = lambda m: (failed.append(m) or reply(m)) if m.command == "insert" and not failed else None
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
    assert len(peer.inserts()) == 2 and service.proc.poll() is None


def test_silent_database_holds_only_its_own_request(peer, service_factory):
    peer.respond = lambda m: SILENT if m.command == "insert" and reading(m.documents()[0])[0] == 99 else None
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
