"""The scripted MongoDB server of the process tests, and the replies it sends.

A MongoPeer listens on an address, records every message it receives (as
decoded, and with its raw sections for checks on the exact bytes sent), and
lets a test decide each answer through respond(msg), which returns one of:
a reply document, HANGUP, SILENT, raw bytes (sent as they are), CutOff bytes
(sent, then the connection closed), or None for the default answer: the
peer's hello reply to a handshake or status check, inserted(n) to an insert, and
{ok: 1} to anything else.
"""
import errno
import socket
import struct
import threading
import time
from collections import OrderedDict

import bson
import mockupdb
import pytest
from bson import Timestamp
from bson.codec_options import CodecOptions
from mockupdb import Command, MockupDB, OpMsgReply

OP_REPLY, OP_QUERY, OP_MSG = 1, 2004, 2013
CODEC = CodecOptions(document_class=OrderedDict)

# This MockupDB predates the exhaust-allowed bit (16) of OP_MSG and refuses
# it as reserved; the client sets it on awaited status checks.
mockupdb._ALL_OP_MSG_FLAGS |= 1 << 16

HANGUP = object()   # close the connection instead of answering
SILENT = object()   # never answer, keep the connection open


class CutOff(bytes):
    """Raw bytes sent before the connection is closed: a reply broken off."""


# Server kinds: what a server answers to the handshake and status checks.

def hello_reply(kind="standalone", *, set_name="rs", hosts=None, me=None, min_wire=0, max_wire=13,
          session_timeout=30, **more):
    """A hello reply. kind is "standalone", "primary" or "secondary"; a set
    member lists hosts (by default itself, me); session_timeout None leaves
    out logicalSessionTimeoutMinutes, as a server without sessions does;
    more are added before ok (topologyVersion, $clusterTime, ...)."""
    if kind not in ("standalone", "primary", "secondary"):
        raise ValueError(f"no such server kind: {kind}")
    if kind != "standalone" and hosts is None and me is None:
        raise ValueError("a set member lists its hosts: give hosts or me")
    doc = OrderedDict(ismaster=kind != "secondary")
    if kind != "standalone":
        doc["secondary"] = kind == "secondary"
        doc["setName"] = set_name
        doc["hosts"] = list(hosts) if hosts is not None else [me]
        if me is not None:
            doc["me"] = me
    doc.update(maxBsonObjectSize=16777216, maxMessageSizeBytes=48000000, maxWriteBatchSize=100000,
               minWireVersion=min_wire, maxWireVersion=max_wire)
    if session_timeout is not None:
        doc["logicalSessionTimeoutMinutes"] = session_timeout
    doc.update(more)
    doc["ok"] = 1.0
    return doc


def cluster_time(inc=1):
    """A $clusterTime value as a replica-set member gossips it."""
    return OrderedDict(clusterTime=Timestamp(1700000000, inc),
                       signature=OrderedDict(hash=b"\0" * 20, keyId=0))


# Command outcomes.

def inserted(n=1, **more):
    return OrderedDict(n=n, **more, ok=1.0)


def command_error(code, code_name, errmsg, labels=None):
    doc = OrderedDict(ok=0.0, errmsg=errmsg, code=code, codeName=code_name)
    if labels:
        doc["errorLabels"] = list(labels)
    return doc


def retryable_error(errmsg="shutting down"):
    """A primary stepping down: the error a retryable write is repeated after."""
    return command_error(91, "ShutdownInProgress", errmsg, ["RetryableWriteError"])


def write_error(code, errmsg, index=0):
    """An insert the server took but refused: ok 1 with one write error."""
    return OrderedDict(n=0, writeErrors=[OrderedDict(index=index, code=code, errmsg=errmsg)], ok=1.0)


# Whole reply messages as bytes, for replies that are broken on purpose.

_next_id = [1000]


def _frame(msg, opcode, body):
    _next_id[0] += 1
    return struct.pack("<iiii", 16 + len(body), _next_id[0], msg.request_id, opcode) + body


def op_msg_frame(msg, sections, flags=0):
    """An OP_MSG answering msg with the sections given as bytes."""
    return _frame(msg, OP_MSG, struct.pack("<I", flags) + sections)


def op_reply_frame(msg, flags=0, number=1, docs=None, body=None):
    """An OP_REPLY answering msg; body, when given, replaces everything after the header."""
    if body is None:
        docs = [inserted()] if docs is None else docs
        body = struct.pack("<iqii", flags, 0, 0, number) + b"".join(bson.encode(d) for d in docs)
    return _frame(msg, OP_REPLY, body)


def encode_reply(msg, doc):
    """doc as the message kind that answers msg: OP_MSG to OP_MSG, OP_REPLY to a query."""
    if msg.op_msg:
        return op_msg_frame(msg, b"\0" + bson.encode(doc))
    return op_reply_frame(msg, docs=[doc])


class Message:
    """One message as the peer received it."""

    def __init__(self, request, conn):
        self.request = request
        self.conn = conn                    # the peer's number for the connection, from 1 as accepted
        self.at = time.monotonic()
        self.opcode = request.opcode
        self.request_id = request.request_id
        self.flags = request.flags
        self.namespace = request.namespace  # the database of a command
        self.doc = request.doc              # the command, with its document sequences folded in
        self.body = self.doc                # the command document alone, as sent
        self.sequences = {}                 # OP_MSG kind-1 sections: identifier -> raw documents
        try:
            self.client_port = request.client_port
        except OSError:
            self.client_port = None
        if self.op_msg:
            self.body, self.sequences = _sections(request.raw_body)

    @property
    def op_msg(self):
        return self.opcode == OP_MSG

    @property
    def name(self):
        return next(iter(self.doc), "")

    @property
    def collection(self):
        """The full collection name of a query: "<db>.$cmd" for a command."""
        return self.namespace + ".$cmd" if isinstance(self.request, Command) else self.namespace

    def documents(self):
        """The raw documents of an insert, whichever message kind carried them."""
        if "documents" in self.sequences:
            return self.sequences["documents"]
        if "documents" in self.body:
            return [bson.encode(d) for d in self.body["documents"]]
        return []


def _sections(body):
    doc, sequences = OrderedDict(), {}
    pos = 4
    while pos < len(body):
        kind = body[pos]
        pos += 1
        size, = struct.unpack_from("<i", body, pos)
        if kind == 0:
            doc.update(bson.decode(body[pos:pos + size], CODEC))
            pos += size
            continue
        end = pos + size
        nul = body.index(b"\0", pos + 4)
        ident = body[pos + 4:nul].decode()
        pos = nul + 1
        docs = []
        while pos < end:
            dsize, = struct.unpack_from("<i", body, pos)
            docs.append(bytes(body[pos:pos + dsize]))
            pos += dsize
        sequences[ident] = docs
    return doc, sequences


class _KeepsBytes:
    """Decodes a message kind as MockupDB does, keeping the raw body beside it."""

    def __init__(self, kind):
        self.kind = kind

    def unpack(self, body, client, server, request_id):
        request = self.kind.unpack(body, client, server, request_id)
        request.raw_body = body
        return request


for _opcode in (OP_MSG, OP_QUERY):
    if not isinstance(mockupdb.OPCODES[_opcode], _KeepsBytes):
        mockupdb.OPCODES[_opcode] = _KeepsBytes(mockupdb.OPCODES[_opcode])


class _Raw(OpMsgReply):
    """Bytes sent as they are, in place of an encoded reply."""

    def __init__(self, data):
        super().__init__({})
        self.data = bytes(data)

    def reply_bytes(self, request):
        return self.data


class _Listener:
    """The MockupDB listening socket, numbering the connections it accepts."""

    def __init__(self, sock, on_accept):
        self._sock, self._on_accept, self._closing = sock, on_accept, False

    def accept(self):
        try:
            client, address = self._sock.accept()
        except OSError:
            if self._closing:  # MockupDB's loop takes this for a closed listener
                raise OSError(errno.EBADF, "listener closed")
            raise
        self._on_accept(client)
        return client, address

    def stop_listening(self):
        # shutdown stops the listening at once; close alone would leave the
        # socket listening until the accepting thread's select returns.
        self._closing = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def __getattr__(self, name):
        return getattr(self._sock, name)


class _Server(MockupDB):
    def __init__(self, host, port, receive):
        super().__init__(port=port, request_timeout=3600)
        self._address = (host, port)
        self._receive = receive
        self._numbers = {}
        self.connections = 0
        self.autoresponds(self._handle)

    def _accept_loop(self):
        self._listening_sock = _Listener(self._listening_sock, self._accepted)
        super()._accept_loop()

    def _accepted(self, client):
        self.connections += 1
        self._numbers[client] = self.connections

    def _handle(self, request):
        # MockupDB calls this holding its one lock: without it, a reply held
        # back on one connection holds back every other.
        with self._unlock():
            self._receive(request, self._numbers.get(request._client))
        return True

    def stop(self):
        self._listening_sock.stop_listening()
        super().stop()


class MongoPeer:
    """A scripted server on host:port (0: a free port). hello is the reply
    document to the handshake and status checks, or a function of the
    Message that returns it; respond(msg) is asked first for every message."""

    def __init__(self, port=0, host="127.0.0.1", hello=None, respond=None):
        self.hello = hello if hello is not None else hello_reply()
        self.respond = respond
        self._messages = []
        self._lock = threading.Lock()
        self._closed = False
        self._server = _Server(host, port, self._receive)
        self.port = self._server.run()
        self.host = host

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    @property
    def connections(self):
        return self._server.connections

    def requests(self, name=None):
        """The messages received so far, or those of the command name."""
        with self._lock:
            return [m for m in self._messages if name is None or m.name == name]

    def inserts(self):
        return self.requests("insert")

    def wait_for(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.02)
        return False

    def default_reply(self, msg):
        if msg.name.lower() in ("ismaster", "hello"):
            return self.hello(msg) if callable(self.hello) else self.hello
        if msg.name == "insert":
            return inserted(len(msg.documents()))
        return OrderedDict(ok=1.0)

    def close(self):
        if not self._closed:
            self._closed = True
            self._server.stop()

    def _receive(self, request, conn):
        msg = Message(request, conn)
        with self._lock:
            self._messages.append(msg)
        reply = self.respond(msg) if self.respond else None
        if reply is None:
            reply = self.default_reply(msg)
        try:
            if reply is HANGUP:
                request.hangup()
            elif reply is SILENT:
                pass
            elif isinstance(reply, (bytes, bytearray)):
                request.replies(_Raw(reply))
                if isinstance(reply, CutOff):
                    request.hangup()
            else:
                request.replies(OrderedDict(reply))
        except OSError:
            pass  # the client went first


@pytest.fixture
def peers():
    """Makes MongoPeers (MongoPeer's arguments) and closes them after the test."""
    made = []

    def make(**kwargs):
        peer = MongoPeer(**kwargs)
        made.append(peer)
        return peer

    yield make
    for peer in made:
        peer.close()
