"""Many clients at once, and the database going away while serving."""
import socket
import threading
import time

import bson
import pytest

from service_process import post_data, read_answer, status_of


def test_many_clients_every_reading_stored_once(service, peer):
    clients, per_client = 64, 157  # 10,048 readings
    statuses = []
    lock = threading.Lock()

    def client(i):
        mine = []
        with socket.create_connection(("127.0.0.1", service.port), timeout=60) as s:
            for j in range(per_client):
                body = f'{{"t": {i}.{j + 1}, "h": {j + 1}}}'.encode()
                s.sendall(b"POST /data HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                          str(len(body)).encode() + b"\r\n\r\n" + body)
                mine.append(status_of(read_answer(s)))
        with lock:
            statuses.extend(mine)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    total = clients * per_client
    assert statuses.count(200) == total
    ids = [bson.decode(m.documents()[0])["_id"] for m in peer.inserts()]
    assert len(ids) == total and len(set(ids)) == total


@pytest.mark.slow
def test_slow_database_gone_while_serving_answers_500_after_selection(service, peer):
    peer.close()
    # The pooled connection of the start-up ping is found broken at once; that
    # failure marks the server unknown, so the next insert waits for a server.
    first = post_data(service.port, '{"t": 3, "h": 4}')
    assert status_of(first) == 500
    assert service.wait_output(lambda s: len(s.stderr_lines) == 1)
    assert service.stderr_lines[0].startswith("connection(127.0.0.1:27017[-")

    started = time.monotonic()
    answer = post_data(service.port, '{"t": 5, "h": 6}')
    assert status_of(answer) == 500
    assert 25 < time.monotonic() - started < 45
    assert "T:5.000000 H:6.000000" in service.stdout_lines
    assert service.wait_output(lambda s: len(s.stderr_lines) == 2)
    line = service.stderr_lines[1]
    assert line.startswith("server selection error: server selection timeout, current topology: { ")
    assert "Addr: 127.0.0.1:27017, Type: Unknown" in line and "Last error: " in line
