"""A scripted MongoDB peer for the service tests.

Speaks just enough of the wire protocol (OP_QUERY, OP_MSG in, OP_REPLY,
OP_MSG out) to stand in for a server, records every message it receives with
its raw bytes, and lets a test decide each answer.
"""
import socket
import struct
import threading
import time

import bson
from bson.codec_options import CodecOptions
from collections import OrderedDict

OP_REPLY, OP_QUERY, OP_MSG = 1, 2004, 2013
CODEC = CodecOptions(document_class=OrderedDict)

HANGUP = object()   # close the connection instead of answering
SILENT = object()   # never answer, keep the connection open


class CutOff(bytes):
    """Raw bytes sent before the connection is closed: a reply broken off."""


class Message:
    def __init__(self, conn, request_id, opcode, body):
        self.conn = conn            # the peer's number for the connection
        self.request_id = request_id
        self.opcode = opcode
        self.flags = 0
        self.collection = None      # OP_QUERY's full collection name
        self.doc = OrderedDict()    # the command document
        self.sequences = {}         # OP_MSG kind-1 sections: identifier -> raw documents
        if opcode == OP_MSG:
            self.flags, = struct.unpack_from("<I", body, 0)
            pos = 4
            while pos < len(body):
                kind = body[pos]
                pos += 1
                size, = struct.unpack_from("<i", body, pos)
                if kind == 0:
                    self.doc.update(bson.decode(body[pos:pos + size], CODEC))
                    pos += size
                else:
                    end = pos + size
                    pos += 4
                    nul = body.index(b"\0", pos)
                    ident = body[pos:nul].decode()
                    pos = nul + 1
                    docs = []
                    while pos < end:
                        dsize, = struct.unpack_from("<i", body, pos)
                        docs.append(bytes(body[pos:pos + dsize]))
                        pos += dsize
                    self.sequences[ident] = docs
        elif opcode == OP_QUERY:
            self.flags, = struct.unpack_from("<i", body, 0)
            nul = body.index(b"\0", 4)
            self.collection = body[4:nul].decode()
            pos = nul + 1 + 8
            size, = struct.unpack_from("<i", body, pos)
            self.raw_query = bytes(body[pos:pos + size])
            self.doc = bson.decode(self.raw_query, CODEC)

    @property
    def command(self):
        return next(iter(self.doc), None)

    def documents(self):
        """The raw documents of an insert, whichever message kind carried them."""
        if "documents" in self.sequences:
            return self.sequences["documents"]
        if "documents" in self.doc:
            return [bson.encode(d) for d in self.doc["documents"]]
        return []


class MongoPeer:
    """A threaded server on host:port; respond(msg) returns a reply document,
    HANGUP, SILENT, raw bytes (sent as they are), CutOff bytes (sent, then the
    connection closed), or None for the default."""

    def __init__(self, port=27017, host="127.0.0.1", max_wire=8, min_wire=0,
                 session_timeout=30, set_name=None, hosts=None, primary=True,
                 respond=None):
        self.host, self.port = host, port
        self.max_wire, self.min_wire = max_wire, min_wire
        self.session_timeout = session_timeout
        self.set_name, self.hosts, self.primary = set_name, hosts, primary
        self.respond = respond
        self.messages = []
        self.connections = 0
        self._lock = threading.Lock()
        self._socks = []
        self._closed = False
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, port))
        self.port = self._listener.getsockname()[1]
        self._listener.listen(256)
        threading.Thread(target=self._accept_loop, daemon=True).start()

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    def hello(self):
        doc = OrderedDict(ismaster=self.primary, maxBsonObjectSize=16777216,
                          maxMessageSizeBytes=48000000, maxWriteBatchSize=100000,
                          localTime=None, minWireVersion=self.min_wire,
                          maxWireVersion=self.max_wire)
        del doc["localTime"]
        if self.session_timeout is not None:
            doc["logicalSessionTimeoutMinutes"] = self.session_timeout
        if self.set_name:
            doc["setName"] = self.set_name
            doc["hosts"] = self.hosts or [self.address]
            doc["me"] = self.address
            if not self.primary:
                doc["secondary"] = True
        doc["ok"] = 1.0
        return doc

    def default_reply(self, msg):
        cmd = (msg.command or "").lower()
        if cmd == "ismaster":
            return self.hello()
        if cmd == "insert":
            return OrderedDict(n=len(msg.documents()), ok=1.0)
        return OrderedDict(ok=1.0)

    def inserts(self):
        with self._lock:
            return [m for m in self.messages if (m.command or "").lower() == "insert"]

    def commands(self, name):
        with self._lock:
            return [m for m in self.messages if (m.command or "").lower() == name.lower()]

    def wait_for(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.02)
        return False

    def close(self):
        self._closed = True
        try:
            # shutdown wakes the thread blocked in accept(); close alone
            # would leave the socket listening under it.
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self._listener.close()
        except OSError:
            pass
        with self._lock:
            socks = list(self._socks)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
                s.close()
            except OSError:
                pass

    def _accept_loop(self):
        while not self._closed:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self.connections += 1
                number = self.connections
                self._socks.append(sock)
            threading.Thread(target=self._serve, args=(sock, number), daemon=True).start()

    def _serve(self, sock, number):
        try:
            while True:
                head = _recv_exact(sock, 16)
                if head is None:
                    return
                length, request_id, _, opcode = struct.unpack("<iiii", head)
                body = _recv_exact(sock, length - 16)
                if body is None:
                    return
                msg = Message(number, request_id, opcode, body)
                with self._lock:
                    self.messages.append(msg)
                reply = self.respond(msg) if self.respond else None
                if reply is None:
                    reply = self.default_reply(msg)
                if reply is HANGUP:
                    sock.close()
                    return
                if reply is SILENT:
                    continue
                if isinstance(reply, CutOff):
                    sock.sendall(reply)
                    sock.close()
                    return
                if isinstance(reply, (bytes, bytearray)):
                    sock.sendall(reply)
                    continue
                sock.sendall(encode_reply(msg, reply))
        except OSError:
            return


_next_id = [1000]


def encode_reply(msg, doc):
    _next_id[0] += 1
    payload = bson.encode(doc)
    if msg.opcode == OP_MSG:
        body = struct.pack("<I", 0) + b"\0" + payload
        opcode = OP_MSG
    else:
        body = struct.pack("<iqii", 0, 0, 0, 1) + payload
        opcode = OP_REPLY
    return struct.pack("<iiii", 16 + len(body), _next_id[0], msg.request_id, opcode) + body


def _recv_exact(sock, n):
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)
