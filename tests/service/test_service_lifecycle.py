"""Start-up, the listening address, and how the process ends."""
import os
import re
import resource
import signal
import socket
import struct
import subprocess
import time

import pytest

from mongo_peer import HANGUP, SILENT
from service_process import http, post_data, status_of

ROUTE = re.compile(r"POST   /data                     --> \S+ \(4 handlers\)$")


def test_port_taken_in_debug_mode_notices_then_disconnects(peer, service_factory):
    with socket.socket() as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("", 0))
        taken.listen()
        port = taken.getsockname()[1]
        service = service_factory(port=port, env={"GIN_MODE": None})
        assert service.wait() == 0
    out = service.stdout_lines
    assert any("[WARNING] Creating an Engine instance with the Logger and Recovery middleware already attached." in l
               for l in out)
    assert any("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production." in l for l in out)
    assert any(ROUTE.search(l) for l in out), out
    assert out[-1].endswith(f"Listening and serving HTTP on :{port}")
    (err,) = service.stderr_lines
    assert err.endswith(f"[ERROR] listen tcp :{port}: bind: address already in use"), err
    assert peer.wait_for(lambda: peer.requests("endSessions"), 5)


def test_port_taken_in_release_mode_is_silent(peer, service_factory):
    with socket.socket() as taken:
        taken.bind(("", 0))
        taken.listen()
        service = service_factory(port=taken.getsockname()[1])
        assert service.wait() == 0
    assert service.out == b"" and service.err == b""


@pytest.mark.parametrize("value, error", [
    ("99999", "listen tcp: address 99999: invalid port"),
    (" 1", None),
    ("host:1", None),
])
def test_unusable_port_texts_end_serving(peer, service_factory, value, error):
    service = service_factory(port=value, env={"GIN_MODE": "debug"})
    assert service.wait() == 0
    assert service.stdout_lines[-1].endswith(f"Listening and serving HTTP on :{value}")
    (err,) = service.stderr_lines
    assert "[ERROR] listen tcp" in err
    if error:
        assert err.endswith(error)


def test_unset_port_listens_on_8080(peer, service_factory):
    with socket.socket() as probe:
        try:
            probe.bind(("", 8080))
        except OSError:
            pytest.skip("port 8080 is taken on this machine; run inside a network namespace of its own")
    service = service_factory(port="", env={"GIN_MODE": "debug"})
    service.port = 8080
    service.wait_listening()
    assert status_of(post_data(8080, '{"t": 21.5, "h": 40}')) == 200
    assert any("Listening and serving HTTP on :8080" in l for l in service.stdout_lines)


def test_sigterm_kills_without_ending_sessions(service, peer):
    service.proc.send_signal(signal.SIGTERM)
    assert service.wait() == -signal.SIGTERM
    time.sleep(0.3)
    assert peer.requests("endSessions") == []


def test_bad_run_mode_stops_before_the_database(port27017, service_factory):
    service = service_factory(env={"GIN_MODE": "Release"})
    assert service.wait() == 2
    lines = service.stderr_lines
    assert lines[0].startswith("panic: ") and lines[0].endswith(" (available mode: debug release test)")
    assert lines[1] == ""
    assert service.out == b""


REFUSED = re.escape("dial tcp 127.0.0.1:27017: connect: connection refused")
# The status monitor's connection opens and its handshake read runs out.
SILENT_READ = (r"connection\(127\.0\.0\.1:27017\[-\d+\]\) incomplete read of message header: "
               r"read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:27017: i/o timeout")


@pytest.mark.slow
@pytest.mark.parametrize("silent, cause", [(False, REFUSED), (True, SILENT_READ)],
                         ids=["refused", "accepts and never answers"])
def test_slow_unusable_database_stops_after_selection_timeout(port27017, peers, service_factory, silent, cause):
    if silent:
        peers(port=27017, respond=lambda m: SILENT)
    started = time.monotonic()
    service = service_factory()
    assert service.wait(60) == 2
    assert 28 < time.monotonic() - started < 45
    lines = service.stderr_lines
    assert re.fullmatch(re.escape(
        "panic: server selection error: server selection timeout, current topology: { Type: Unknown, "
        "Servers: [{ Addr: 127.0.0.1:27017, Type: Unknown, Last error: connection() error occured during "
        "connection handshake: ") + cause + re.escape(" }, ] }"), lines[0]), lines[0]
    assert lines[1] == ""
    assert service.out == b""


def closed_pipe():
    """The writing end of a pipe whose reader has gone."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


def ignore_sigpipe():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


@pytest.mark.parametrize("preexec", [None, ignore_sigpipe], ids=["default", "started-ignoring-sigpipe"])
def test_closed_stdout_ends_the_process_at_the_echo_line_before_the_insert(peer, service_factory, preexec):
    out = closed_pipe()
    service = service_factory(stdout=out, preexec_fn=preexec)
    os.close(out)
    service.wait_listening()
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as s:
        body = b'{"t": 21.5, "h": 40}'
        s.sendall(b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n" + body)
        try:
            answer = s.recv(100)
        except ConnectionResetError:
            answer = b""
        assert answer == b""  # no answer
    assert service.wait() == -signal.SIGPIPE
    assert peer.inserts() == []
    assert service.err == b""


def test_closed_stdout_in_debug_mode_ends_at_the_first_notice(peer, service_factory):
    out = closed_pipe()
    service = service_factory(stdout=out, env={"GIN_MODE": "debug"})
    os.close(out)
    assert service.wait() == -signal.SIGPIPE
    assert peer.requests("ping"), "the notice comes after the database answered"


def test_closed_stderr_loses_the_error_line_and_still_answers(peer, service_factory):
    err = closed_pipe()
    service = service_factory(stderr=err)
    os.close(err)
    service.wait_listening()
    answer = post_data(service.port, "{}")
    assert status_of(answer) == 400
    assert status_of(post_data(service.port, '{"t": 1, "h": 1}')) == 200
    assert service.proc.poll() is None


def test_closed_stderr_ends_the_process_at_an_accept_failure_line(peer, service_factory):
    err = closed_pipe()
    service = service_factory(stderr=err)
    os.close(err)
    service.wait_listening()
    time.sleep(0.3)  # the connection that saw the listener is let go
    pid = service.proc.pid
    _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (len(os.listdir(f"/proc/{pid}/fd")), hard))
    with socket.create_connection(("127.0.0.1", service.port), timeout=10):
        assert service.wait(10) == -signal.SIGPIPE


def test_closed_stderr_loses_the_handlers_line_then_ends_the_process_at_the_crash_report(peer, service_factory):
    err = closed_pipe()
    service = service_factory(stderr=err)
    os.close(err)
    service.wait_listening()
    # A 400 answer echoing a number of 4 million digits is streamed while the
    # handler runs; the client stops reading, then resets the connection.
    body = b'{"t": ' + b"9" * 4_000_000 + b'e400, "h": 40}'
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", service.port))
        s.sendall(b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        assert s.recv(12) == b"HTTP/1.1 400"  # the handler's line was lost and the handler went on
        time.sleep(0.3)
        assert service.proc.poll() is None
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    assert service.wait(10) == -signal.SIGPIPE
    assert peer.inserts() == []


def test_pool_connection_failing_its_handshake_stops_at_once(peer, service_factory):
    # The two monitors' connections come first; the third is the ping's own.
    peer.respond = lambda m: HANGUP if m.conn == 3 else None
    started = time.monotonic()
    service = service_factory()
    assert service.wait(20) == 2
    assert time.monotonic() - started < 10, "no wait for server selection"
    lines = service.stderr_lines
    assert lines[0] == ("panic: connection() error occured during connection handshake: "
                        "connection(127.0.0.1:27017[-4]) socket was unexpectedly closed: EOF"), lines[0]
    assert lines[1] == ""
    assert service.out == b""


@pytest.mark.parametrize("closed", [(1,), (0, 1, 2)], ids=["stdout", "all-three"])
def test_standard_descriptors_closed_at_start_are_held_by_dev_null(peer, service_factory, closed):
    def close_them():
        for fd in closed:
            os.close(fd)
    service = service_factory(stdout=None, stderr=None if 2 in closed else subprocess.PIPE, preexec_fn=close_them)
    service.wait_listening()
    for fd in closed:
        assert os.readlink(f"/proc/{service.proc.pid}/fd/{fd}") == "/dev/null", fd
    assert status_of(post_data(service.port, '{"t": 21.5, "h": 40}')) == 200
    assert len(peer.inserts()) == 1
    assert status_of(http(service.port, b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")) == 404
    assert service.proc.poll() is None
    assert service.err == b""
