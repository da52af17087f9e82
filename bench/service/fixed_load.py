"""Sends exactly COUNT POSTs of BODY to 127.0.0.1:PORT/data over CONNS
keep-alive connections, one request at a time on each; prints the answers by
status ("200 N", "400 N") and fails if a connection breaks.
Usage: fixed_load.py PORT BODY COUNT CONNS"""
import collections
import socket
import sys
import threading

port, body, count, conns = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3]), int(sys.argv[4])
request = (b"POST /data HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
           b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
statuses = collections.Counter()
failures = []
lock = threading.Lock()


def answer(sock, pending):
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before an answer")
        pending += chunk
    head, _, rest = pending.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = next(int(l.split(b":", 1)[1]) for l in lines if l.lower().startswith(b"content-length:"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside a body")
        rest += chunk
    return int(lines[0].split()[1]), rest[length:]


def client(n):
    mine = collections.Counter()
    try:
        with socket.create_connection(("127.0.0.1", port)) as sock:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pending = b""
            for _ in range(n):
                sock.sendall(request)
                status, pending = answer(sock, pending)
                mine[status] += 1
    except Exception as e:  # reported below; the count is then wrong
        with lock:
            failures.append(repr(e))
    with lock:
        statuses.update(mine)


threads = [threading.Thread(target=client, args=(count // conns + (i < count % conns),)) for i in range(conns)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for status, n in sorted(statuses.items()):
    print(status, n)
if failures:
    sys.exit("fixed_load: " + "; ".join(failures))
