"""Checks that the MongoDB double counts every inserted document, however the
insert carries them, before its count is trusted by bench/service/run.
Usage: check_double.py MONGO_DOUBLE_BINARY"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import bson

OP_QUERY, OP_MSG = 2004, 2013


def frame(request_id, op, body):
    return struct.pack("<iiii", 16 + len(body), request_id, 0, op) + body


def op_query(request_id, command):
    body = struct.pack("<i", 0) + b"db.$cmd\0" + struct.pack("<ii", 0, -1) + bson.encode(command)
    return frame(request_id, OP_QUERY, body)


def op_msg(request_id, command, sequence=None):
    body = struct.pack("<i", 0) + b"\0" + bson.encode(command)
    if sequence is not None:
        name, docs = sequence
        payload = name.encode() + b"\0" + b"".join(bson.encode(d) for d in docs)
        body += b"\1" + struct.pack("<i", 4 + len(payload)) + payload
    return frame(request_id, OP_MSG, body)


def exchange(sock, message):
    sock.sendall(message)
    head = b""
    while len(head) < 16:
        head += sock.recv(16 - len(head))
    length, _, _, op = struct.unpack("<iiii", head)
    body = b""
    while len(body) < length - 16:
        body += sock.recv(length - 16 - len(body))
    # OP_REPLY: flags, cursor id, start, count; OP_MSG: flags, kind 0.
    return bson.decode(body[20:] if op == 1 else body[5:])


def docs(n):
    return [{"t": 21.5, "h": i} for i in range(n)]


CASES = [  # (what, message, documents it carries)
    ("OP_QUERY insert, documents array", lambda i: op_query(i, {"insert": "c", "documents": docs(2)}), 2),
    ("OP_MSG insert, documents array", lambda i: op_msg(i, {"insert": "c", "documents": docs(3), "$db": "db"}), 3),
    ("OP_MSG insert, document sequence",
     lambda i: op_msg(i, {"insert": "c", "$db": "db"}, ("documents", docs(4))), 4),
    ("OP_MSG insert, one document in a sequence",
     lambda i: op_msg(i, {"insert": "c", "$db": "db"}, ("documents", docs(1))), 1),
]


def main():
    binary = sys.argv[1]
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    with tempfile.TemporaryDirectory() as work:
        count_file = os.path.join(work, "count")
        double = subprocess.Popen([binary, str(port), count_file])
        failures = []
        try:
            for _ in range(100):
                try:
                    sock = socket.create_connection(("127.0.0.1", port))
                    break
                except OSError:
                    time.sleep(0.05)
            else:
                sys.exit("check_double: the double does not listen")
            hello = exchange(sock, op_query(1, {"isMaster": 1}))
            if hello.get("ismaster") is not True:
                failures.append(f"handshake answered {hello}")
            for i, (what, message, n) in enumerate(CASES, start=2):
                reply = exchange(sock, message(i))
                if reply.get("n") != n or reply.get("ok") != 1:
                    failures.append(f"{what}: answered {reply}, want n={n}")
            sock.close()
        finally:
            double.send_signal(signal.SIGINT)
            double.wait(10)
        with open(count_file) as f:
            counted = int(f.read())
        want = sum(n for _, _, n in CASES)
        if counted != want:
            failures.append(f"count file says {counted}, want {want}")
    for failure in failures:
        print("check_double:", failure, file=sys.stderr)
    sys.exit(1 if failures else 0)


main()
