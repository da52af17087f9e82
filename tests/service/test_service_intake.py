"""The service binary against a scripted database peer: one reading's road."""
import re
import socket
import struct
import time
import uuid

import bson
import pytest

from mongo_peer import CODEC, HANGUP, OP_MSG, OP_QUERY, command_error, hello_reply, retryable_error, write_error
from service_process import body_of, http, post_data, status_of

LOG_200 = re.compile(r'\| 200 \|\s+\S+ \|\s+127\.0\.0\.1 \| POST\s+"/data"$')


def test_reading_is_stored_echoed_and_answered(service, peer):
    before_ms = int(time.time() * 1000)
    answer = post_data(service.port, '{"t": 21.5, "h": 40}')
    after_ms = int(time.time() * 1000)

    assert answer.startswith(b"HTTP/1.1 200 OK\r\n")
    head = answer.split(b"\r\n\r\n")[0].split(b"\r\n")
    assert [h.split(b":")[0] for h in head[1:]] == [b"Content-Type", b"Date", b"Content-Length"]
    assert head[1] == b"Content-Type: application/json; charset=utf-8"
    assert head[3] == b"Content-Length: 2"
    assert body_of(answer) == b'""'

    assert service.wait_output(lambda s: len(s.stdout_lines) >= 2)
    assert service.stdout_lines[0] == "T:21.500000 H:40.000000"
    assert LOG_200.search(service.stdout_lines[1]), service.stdout_lines[1]
    assert service.stderr_lines == []

    inserts = peer.inserts()
    assert len(inserts) == 1
    msg = inserts[0]
    assert msg.opcode == OP_MSG and msg.flags == 0
    assert list(msg.body) == ["insert", "ordered", "lsid", "$db"]
    assert msg.doc["insert"] == "Main" and msg.doc["ordered"] is True
    assert msg.doc["$db"] == "Environment"
    assert isinstance(msg.doc["lsid"]["id"], uuid.UUID)  # binary subtype 4 decodes so
    (raw,) = msg.documents()
    assert len(raw) == 75 and struct.unpack_from("<i", raw)[0] == 75
    assert raw[4] == 0x07 and raw[5:9] == b"_id\0"
    doc = bson.decode(raw, CODEC)
    assert list(doc)[0] == "_id"
    assert set(list(doc)[1:]) == {"Temperature", "Humidity", "Time"}
    assert doc["Temperature"] == 21.5 and doc["Humidity"] == 40.0
    assert isinstance(doc["Humidity"], float)
    stored_ms = struct.unpack_from("<q", raw, raw.index(b"Time\0") + 5)[0]
    assert before_ms <= stored_ms <= after_ms


@pytest.mark.parametrize("body, text", [
    ("", "EOF"),
    ("{", "unexpected EOF"),
    ('{"t": 0, "h": 40}',
     "Key: 'EnvironmentData.Temp' Error:Field validation for 'Temp' failed on the 'required' tag"),
    ("{}",
     "Key: 'EnvironmentData.Temp' Error:Field validation for 'Temp' failed on the 'required' tag\n"
     "Key: 'EnvironmentData.Humidity' Error:Field validation for 'Humidity' failed on the 'required' tag"),
    ("<", "invalid character '<' looking for beginning of value"),
])
def test_invalid_body_is_refused_without_insert(service, peer, body, text):
    answer = post_data(service.port, body)
    assert status_of(answer) == 400
    expected = ('{"error":"' + text.replace("\n", "\\n").replace("<", "\\u003c") + '"}').encode()
    assert body_of(answer) == expected
    assert service.wait_output(lambda s: len(s.stdout_lines) >= 1 and s.err.endswith(b"\n"))
    assert bytes(service.err).decode() == text + "\n"
    assert not any(l.startswith("T:") for l in service.stdout_lines)
    assert "| 400 |" in service.stdout_lines[-1]
    assert peer.inserts() == []


def test_refused_insert_answers_500_with_the_servers_text(peer, service_factory):
    peer.respond = lambda m: command_error(14031, "OutOfDiskSpace", "no space") if m.name == "insert" else None
    service = service_factory()
    service.wait_listening()
    answer = post_data(service.port, '{"t": 1.5, "h": 2}')
    assert status_of(answer) == 500 and body_of(answer) == b'""'
    assert service.wait_output(lambda s: s.err)
    assert service.stderr_lines == ["(OutOfDiskSpace) no space"]
    assert service.stdout_lines[0] == "T:1.500000 H:2.000000"
    assert len(peer.inserts()) == 1


def test_broken_connection_on_standalone_is_not_retried(peer, service_factory):
    peer.respond = lambda m: HANGUP if m.name == "insert" else None
    service = service_factory()
    service.wait_listening()
    answer = post_data(service.port, '{"t": 1, "h": 2}')
    assert status_of(answer) == 500
    assert service.wait_output(lambda s: s.err)
    (line,) = service.stderr_lines
    assert re.fullmatch(r"connection\(127\.0\.0\.1:27017\[-\d+\]\) "
                        r"(socket was unexpectedly closed: EOF|incomplete read of message header: .+)", line), line
    assert len(peer.inserts()) == 1
    assert "txnNumber" not in peer.inserts()[0].doc


def test_old_server_gets_the_insert_as_a_legacy_query(peer, service_factory):
    peer.hello = hello_reply(max_wire=5)
    service = service_factory()
    service.wait_listening()
    answer = post_data(service.port, '{"t": 1, "h": 2}')
    assert status_of(answer) == 200
    (msg,) = peer.inserts()
    assert msg.opcode == OP_QUERY
    assert msg.collection == "Environment.$cmd" and msg.flags == 4
    assert list(msg.doc) == ["insert", "ordered", "documents"]
    assert len(msg.documents()) == 1 and len(msg.documents()[0]) == 75
    assert all(m.opcode == OP_QUERY for m in peer.requests())


def test_write_error_answers_500_with_the_write_exception_text(peer, service_factory):
    peer.respond = lambda m: write_error(11000, "E11000 duplicate key") if m.name == "insert" else None
    service = service_factory()
    service.wait_listening()
    assert status_of(post_data(service.port, '{"t": 1, "h": 2}')) == 500
    assert service.wait_output(lambda s: s.err.endswith(b"\n"))
    assert service.stderr_lines == ["write exception: write errors: [E11000 duplicate key]"]
    assert len(peer.inserts()) == 1  # a write error alone is never retried


def test_replica_set_primary_retries_a_retryable_error_once_with_the_same_document(peer, service_factory):
    attempts = []

    def respond(m):
        if m.name != "insert":
            return None
        attempts.append(m)
        return retryable_error() if len(attempts) == 1 else None

    peer.hello = hello_reply("primary", set_name="rs0", me=peer.address)
    peer.respond = respond
    service = service_factory()
    service.wait_listening()
    assert status_of(post_data(service.port, '{"t": 1, "h": 2}')) == 200
    first, second = attempts
    # the peer sends no $clusterTime, so none goes back
    assert list(first.body) == ["insert", "ordered", "lsid", "txnNumber", "$db"]
    assert first.documents() == second.documents()  # the same bytes, the same "_id"
    assert first.doc["lsid"] == second.doc["lsid"]
    assert first.doc["txnNumber"] == second.doc["txnNumber"] == 1
    assert first.request_id != second.request_id
    assert service.stderr_lines == []


def test_insert_goes_on_when_the_client_hangs_up(peer, service_factory):
    def slow_insert(m):
        if m.name == "insert":
            time.sleep(0.5)
        return None

    peer.respond = slow_insert
    service = service_factory()
    service.wait_listening()
    body = b'{"t": 7, "h": 8}'
    with socket.create_connection(("127.0.0.1", service.port)) as s:
        s.sendall(b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n" + body)
        assert peer.wait_for(lambda: peer.inserts(), 5)
    # The client is gone; the stored reading is still answered and logged.
    assert service.wait_output(lambda s: any("| 200 |" in l for l in s.stdout_lines), 5), service.stdout_lines
    assert service.stderr_lines == []


@pytest.mark.parametrize("trusted, shown", [
    (None, "127.0.0.1"),
    ("10.0.0.0/8", "127.0.0.1"),
    ("10.0.0.0/8, 127.0.0.0/8", "203.0.113.7"),
])
def test_forwarded_address_is_logged_only_for_a_trusted_proxy(peer, service_factory, trusted, shown):
    service = service_factory(env={"TRUSTED_PROXIES": trusted})
    service.wait_listening()
    answer = http(service.port, b"POST /nowhere HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.7, 10.1.2.3\r\n"
                                b"Content-Length: 0\r\n\r\n")
    assert status_of(answer) == 404
    assert service.wait_output(lambda s: len(s.stdout_lines) >= 1)
    (line,) = service.stdout_lines
    assert re.search(r"\| 404 \|\s+\S+ \| +" + re.escape(shown) + r' \| POST\s+"/nowhere"$', line), line
