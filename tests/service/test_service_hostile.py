"""Hostile clients: oversized heads, thousands of idle connections, a body
that trickles in, and thousands of malformed requests, while honest clients
are served throughout."""
import os
import random
import re
import resource
import socket
import threading
import time

import pytest

from service_process import built_with_address_sanitizer, post_data, read_answer, status_of

HEAD_LIMIT = (1 << 20) + 4096
TOO_LARGE = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Connection: close\r\n\r\n431 Request Header Fields Too Large")
BODY = b'{"t": 1, "h": 2}'


def exchange(port, pieces, timeout=10.0):
    """Sends the pieces one write each, ends the sending side, and reads until
    the server closes. A reset counts as the server dropping the connection."""
    data = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            for piece in pieces:
                s.sendall(piece)
            s.shutdown(socket.SHUT_WR)
            while chunk := s.recv(65536):
                data += chunk
        except ConnectionResetError:
            pass
    return data


def padded_head(size):
    start = b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(len(BODY)).encode() + b"\r\nX-Pad: "
    return start + b"a" * (size - len(start) - 4) + b"\r\n\r\n"


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


@pytest.mark.parametrize("raw, expected", [
    (padded_head(HEAD_LIMIT - 512) + BODY, b"HTTP/1.1 200 OK\r\n"),
    (padded_head(HEAD_LIMIT + 512) + BODY, TOO_LARGE),
    (b"POST /" + b"d" * HEAD_LIMIT + b" HTTP/1.1\r\nHost: x\r\n\r\n", TOO_LARGE),
    (b"X" * (HEAD_LIMIT + 1), TOO_LARGE),
], ids=["head just under the limit", "head just over the limit", "request line over the limit",
        "no line end at all"])
def test_head_size_limit(service, raw, expected):
    answer = exchange(service.port, [raw])
    if expected == TOO_LARGE:
        assert answer == TOO_LARGE
    else:
        assert answer.startswith(expected)
    assert status_of(post_data(service.port, BODY)) == 200


def serve_meanwhile(port, clients, per_client):
    """Honest clients posting on keep-alive connections; returns their statuses."""
    statuses, lock = [], threading.Lock()

    def client():
        mine = []
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            for _ in range(per_client):
                s.sendall(b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(len(BODY)).encode() +
                          b"\r\n\r\n" + BODY)
                mine.append(status_of(read_answer(s)))
        with lock:
            statuses.extend(mine)

    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    return statuses


@pytest.fixture
def many_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 10_500:
        pytest.skip(f"the hard limit on open files ({hard}) is below 10,500")
    # Raised before the service starts, so that it inherits the limit.
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_ten_thousand_idle_connections_do_not_stop_service(many_files, peer, service_factory):
    service = service_factory()
    service.wait_listening()
    idle = []
    try:
        for i in range(10_000):
            s = socket.create_connection(("127.0.0.1", service.port), timeout=10)
            if i % 2:
                s.sendall(b"POST /data HTTP/1.1\r\nHost: x\r\n")  # a head that never ends
            idle.append(s)
        statuses = serve_meanwhile(service.port, 8, 50)
        assert statuses == [200] * 400
        # Every idle connection was accepted, not left in the backlog.
        assert service.wait_output(lambda s: open_fds(s.proc.pid) >= 10_000, 10)
    finally:
        for s in idle:
            s.close()
    # Each closed connection is let go by the service.
    assert service.wait_output(lambda s: open_fds(s.proc.pid) < 100, 20), open_fds(service.proc.pid)
    assert status_of(post_data(service.port, BODY)) == 200


def test_body_sent_one_byte_a_second_holds_only_its_connection(service, peer):
    body = b'{"t": 7, "h": 8}'
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as slow:
        slow.sendall(b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(len(body)).encode() +
                     b"\r\n\r\n" + body[:-5])
        for byte in body[-5:]:
            time.sleep(1.0)
            started = time.monotonic()
            assert status_of(post_data(service.port, BODY)) == 200
            assert time.monotonic() - started < 1.0
            slow.sendall(bytes([byte]))
        assert status_of(read_answer(slow)) == 200
    assert "T:7.000000 H:8.000000" in service.stdout_lines
    assert len(peer.inserts()) == 6


# Requests that are malformed by construction; each of them must get a 4xx or
# 5xx answer or be dropped.
def _line(method=b"POST", target=b"/data", version=b"HTTP/1.1"):
    return method + b" " + target + b" " + version + b"\r\n"


def _head(line, fields=(b"Host: x",)):
    return line + b"".join(f + b"\r\n" for f in fields) + b"\r\n"


def _chunked(body):
    return _head(_line(), (b"Host: x", b"Transfer-Encoding: chunked")) + body


MALFORMED = [
    lambda r: _head(_line(method=r.choice([b"GE T", b"P(ST", b"PO\x00ST", b"\x7fGET", b"", b"P,OST", b"G\"T"]))),
    lambda r: _head(_line(version=r.choice([b"HTTP/2.0", b"HTTP/1.x", b"HTTPS/1.1", b"HTTP/11", b"", b"http/1.1",
                                            b"HTTP/1.1 x", b"HTTP/10.0"]))),
    lambda r: _head(_line(target=r.choice([b"", b"/da ta", b"/da\x01ta", b"/data\x7f"]))),
    lambda r: _head(_line(), (b"Host: x", r.choice([b"Bad(Name): v", b" Lead: v", b"X Y: v", b": v", b"Na\x00me: v",
                                                     b"NoColonHere", b"X: a\x00b", b"X: a\x01b", b"X: \x7f",
                                                     b"X: a\rb"]))),
    lambda r: _head(_line(), ()) if r.random() < 0.5 else _head(_line(), (b"Host: x", b"Host: y")),
    lambda r: _head(_line(), (r.choice([b"Host: a b", b"Host: x/y", b"Host: [::1", b"Host: x\"y"]),)),
    lambda r: _head(_line(), (b"Host: x", r.choice([b"Content-Length: abc", b"Content-Length: -1", b"Content-Length: 1 2",
                                                     b"Content-Length: 99999999999999999999999",
                                                     b"Content-Length: 1\r\nContent-Length: 2",
                                                     b"Content-Length: 5\r\nTransfer-Encoding: chunked"]))) + BODY,
    lambda r: _head(_line(), (b"Host: x", r.choice([b"Transfer-Encoding: gzip", b"Transfer-Encoding: identity",
                                                     b"Transfer-Encoding: chunked, gzip", b"Transfer-Encoding: x y"]))),
    lambda r: _chunked(r.choice([b"zz\r\nabc\r\n0\r\n\r\n", b"5\r\nab", b"3\r\nabcXX0\r\n\r\n",
                                 b"ffffffffffffffffffff\r\n", b"3;\x00\r\nabc\r\n0\r\n\r\n", b"-1\r\n",
                                 b"0\r\nBad Trailer\r\n\r\n", b"\r\n", b"3 \r\nabc\r\n0\r\n\r\n"])),
    lambda r: _head(_line(), (b"Host: x", b"Content-Length: 16", b"Expect: " + r.choice([b"nonsense", b"101-x"]))) + BODY,
    lambda r: b"\r\n" * r.randrange(1, 6) + _head(_line()),
    lambda r: _head(_line()).replace(b"\r\n", b"\n"),
    lambda r: b"\x00" + r.randbytes(r.randrange(1, 3000)),
]


def malformed_requests(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        raw = rng.choice(MALFORMED)(rng)
        cuts = sorted(rng.sample(range(1, len(raw)), min(len(raw) - 1, rng.randrange(0, 3))))
        yield [raw[a:b] for a, b in zip([0] + cuts, cuts + [len(raw)])]


def hammer(port, seed, count, workers=8):
    """Sends the generated requests from several connections at once; returns
    (first status line or b"" for a dropped connection, the pieces) for each."""
    requests = list(malformed_requests(seed, count))
    outcomes, lock = [], threading.Lock()

    def worker(mine):
        got = [(exchange(port, pieces), pieces) for pieces in mine]
        with lock:
            outcomes.extend(got)

    threads = [threading.Thread(target=worker, args=(requests[i::workers],)) for i in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a malformed request was left hanging"
    return outcomes


STATUS_LINE = re.compile(rb"HTTP/1\.[01] (\d{3}) ")


def test_malformed_requests_are_refused_and_others_served(service, peer):
    pid = service.proc.pid
    # Warm-up: the service's pools and buffers reach their working size.
    hammer(service.port, seed=1, count=1000)
    serve_meanwhile(service.port, 4, 50)
    rss_before = vm_rss_kib(pid)

    done = threading.Event()
    honest = []

    def control():
        with socket.create_connection(("127.0.0.1", service.port), timeout=20) as s:
            while not done.is_set():
                s.sendall(b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(len(BODY)).encode() +
                          b"\r\n\r\n" + BODY)
                honest.append(status_of(read_answer(s)))

    watcher = threading.Thread(target=control)
    watcher.start()
    try:
        outcomes = hammer(service.port, seed=2, count=5000)
    finally:
        done.set()
        watcher.join(30)

    assert len(outcomes) == 5000
    for data, pieces in outcomes:
        if data:
            assert data.startswith(b"HTTP/1."), (pieces, data[:200])
            statuses = [int(s) for s in STATUS_LINE.findall(data)]
            assert statuses and all(400 <= s < 600 for s in statuses), (pieces, data[:200])
    assert len(honest) >= 20 and set(honest) == {200}
    assert service.proc.poll() is None
    assert not any("panic" in l or "[Recovery]" in l for l in service.stderr_lines)
    if not built_with_address_sanitizer():
        rss_after = vm_rss_kib(pid)
        assert rss_after - rss_before < 20 * 1024, (rss_before, rss_after)


ACCEPT_ERROR = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp \[::\]:(\d+): accept4: "
                          r"too many open files; retrying in (\d+)ms")
NOWHERE = b"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"


@pytest.mark.skipif(built_with_address_sanitizer(), reason="the sanitizer's own work needs descriptors")
def test_out_of_descriptors_accepting_is_retried_and_serving_goes_on(service):
    pid = service.proc.pid
    time.sleep(0.3)  # the connection that saw the listener is let go
    _, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    # Room for two connections; the loops that have not had one yet need
    # nothing more of their own.
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (open_fds(pid) + 2, hard))
    clients = [socket.create_connection(("127.0.0.1", service.port), timeout=10) for _ in range(6)]
    try:
        for c in clients:
            c.sendall(NOWHERE)
        for pair in range(0, len(clients), 2):
            for c in clients[pair:pair + 2]:
                assert status_of(read_answer(c)) == 404
            if pair == 0:
                assert service.wait_output(lambda s: len(s.stderr_lines) >= 4)
            for c in clients[pair:pair + 2]:
                c.close()  # makes room for the next two
    finally:
        for c in clients:
            c.close()
    assert service.proc.poll() is None
    lines = service.stderr_lines
    matches = [ACCEPT_ERROR.fullmatch(line) for line in lines]
    assert all(matches), lines
    assert {int(m.group(1)) for m in matches} == {service.port}
    delays = [int(m.group(2)) for m in matches]
    assert delays[:4] == [5, 10, 20, 40], delays
    # Doubled after each failure in a row, and back to 5 ms after the
    # connections accepted in between.
    for previous, delay in zip(delays, delays[1:]):
        assert delay in (5, min(previous * 2, 1000)), delays
    assert delays.count(5) >= 2, delays


@pytest.mark.skipif(built_with_address_sanitizer(), reason="the sanitizer's own work needs descriptors")
def test_too_few_descriptors_for_the_event_loops_stops_the_start_up(peer, service_factory):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    service = service_factory(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (16, hard)))
    assert service.wait(20) == 2
    lines = service.stderr_lines
    assert lines[0].startswith("panic: starting an event loop: ") and "Too many open files" in lines[0], lines
    assert lines[1] == ""
    assert b"SIGABRT" not in service.err
    assert service.out == b""
