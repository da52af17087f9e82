#!/usr/bin/python3
# Writes the seed inputs of the mongo_reply target: replies a server sends
# (status checks, insert answers, failures) as whole OP_MSG and OP_REPLY
# messages and as bare documents. Run with Debian's python3 (pymongo's bson).
import os
import struct
import sys

import bson
from bson import Binary, Code, DBRef, Decimal128, Int64, MaxKey, MinKey, ObjectId, Regex, Timestamp
from bson.codec_options import CodecOptions
from bson.son import SON

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "mongo_reply")
opts = CodecOptions(document_class=SON)


def enc(doc):
    return bson.encode(SON(doc), codec_options=opts)


def header(length, op, request_id=9, response_to=1):
    return struct.pack("<iiii", length, request_id, response_to, op)


def op_msg(body, flags=0, sequence=None):
    payload = struct.pack("<I", flags) + b"\x00" + enc(body)
    if sequence:
        ident, docs = sequence
        seq = ident.encode() + b"\x00" + b"".join(enc(d) for d in docs)
        payload += b"\x01" + struct.pack("<i", 4 + len(seq)) + seq
    return header(16 + len(payload), 2013) + payload


def op_reply(docs, flags=0, number=None):
    body = b"".join(enc(d) for d in docs)
    payload = struct.pack("<iqii", flags, 0, 0, len(docs) if number is None else number) + body
    return header(16 + len(payload), 1) + payload


oid = ObjectId(b"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c")
standalone = [("ismaster", True), ("maxBsonObjectSize", 16777216), ("maxMessageSizeBytes", 48000000),
              ("maxWireVersion", 13), ("minWireVersion", 0), ("logicalSessionTimeoutMinutes", 30),
              ("ok", 1.0)]
primary = [("isWritablePrimary", True), ("secondary", False), ("setName", "rs0"), ("setVersion", 3),
           ("electionId", ObjectId(b"\x7f\xff\xff\xff\x00\x00\x00\x00\x00\x00\x00\x02")),
           ("hosts", ["A.example:27017", "b.example:27018", "[::1]:27019"]), ("passives", ["c.example"]),
           ("arbiters", ["d.example:1"]), ("primary", "a.example:27017"), ("me", "A.example:27017"),
           ("tags", SON([("dc", "east"), ("rack", "1")])),
           ("topologyVersion", SON([("processId", oid), ("counter", Int64(4))])),
           ("maxWireVersion", 9), ("minWireVersion", 2), ("logicalSessionTimeoutMinutes", Int64(30)), ("ok", 1)]
mongos = [("ismaster", True), ("msg", "isdbgrid"), ("maxWireVersion", 8), ("ok", 1)]
ghost = [("isreplicaset", True), ("secondary", True), ("hidden", True), ("arbiterOnly", True), ("ok", 1)]
failed = [("ok", 0.0), ("errmsg", "not authorized"), ("code", 13), ("codeName", "Unauthorized"),
          ("errorLabels", ["RetryableWriteError", "Other"])]
inserted = [("n", 1), ("ok", 1.0), ("$clusterTime", SON([("clusterTime", Timestamp(1, 2)),
                                                            ("signature", SON([("hash", Binary(b"\x00" * 20)),
                                                                               ("keyId", Int64(0))]))]))]
err_info = SON([("i", 1), ("l", Int64(-5)), ("d", 1.5), ("inf", float("inf")), ("neg0", -0.0),
                ("s", "quote\" back\\ nl\n \x01"), ("b", True), ("nil", None), ("o", oid),
                ("dt", __import__("datetime").datetime(2020, 1, 2)), ("bin", Binary(b"\xff\x00", 4)),
                ("ts", Timestamp(7, 9)), ("dec", Decimal128("1.50E+3")), ("re", Regex("a.b", "im")),
                ("code", Code("f()")), ("scope", Code("g()", {"x": 1})), ("min", MinKey()), ("max", MaxKey()),
                ("arr", [1, [2, SON([("n", "v")])], []]), ("empty", SON())])
write_errors = [("n", 0), ("writeErrors", [SON([("index", 0), ("code", 121), ("errmsg", "Document failed validation"),
                                               ("errInfo", err_info)])]), ("ok", 1)]
write_concern = [("n", 1), ("writeConcernError", SON([("code", 64), ("codeName", "WriteConcernFailed"),
                                                      ("errmsg", "waiting for replication timed out"),
                                                      ("errorLabels", ["RetryableWriteError"])])),
                 ("writeErrors", [SON([("index", 0), ("code", 11000), ("errmsg", "E11000 duplicate key")])]),
                 ("errorLabels", ["TransientTransactionError"]), ("ok", 1)]
no_retry = [("ok", 0), ("code", 20), ("errmsg", "Transaction numbers are only allowed on a replica set member"),
            ("codeName", "IllegalOperation")]
secondary = [("secondary", 1), ("setName", "rs0"), ("hosts", ["a:1"]), ("ok", Int64(1))]
arbiter = [("arbiterOnly", 1.0), ("setName", "rs0"), ("ok", 1)]
balanced = [("ismaster", True), ("serviceId", oid), ("msg", "isdbgrid"), ("ok", 1)]
refused_retry = [("n", 0), ("writeErrors", [SON([("index", 0), ("code", 20),
                                                ("errmsg", "transaction numbers are only allowed on a replica set member")])]),
                 ("ok", 1)]
ok_int64 = [("ok", Int64(1)), ("errmsg", "")]

seeds = {
    "msg_standalone": b"\x00" + op_msg(standalone),
    "msg_primary": b"\x00" + op_msg(primary),
    "msg_more_to_come_sequence": b"\x00" + op_msg(inserted, flags=2, sequence=("documents", [{"a": 1}, {"b": 2}])),
    "msg_failed": b"\x00" + op_msg(failed),
    "reply_mongos": b"\x01" + op_reply([mongos]),
    "reply_query_failure": b"\x01" + op_reply([[("$err", "bad query"), ("code", 2)]], flags=2),
    "reply_two_documents": b"\x01" + op_reply([ghost, ok_int64], number=3),
    "reply_cursor_not_found": b"\x01" + op_reply([], flags=1),
    "body_write_errors": b"\x02" + enc(write_errors),
    "body_write_concern": b"\x02" + enc(write_concern),
    "doc_no_retry": b"\x03" + enc(no_retry),
    "doc_ghost": b"\x03" + enc(ghost),
    "doc_secondary": b"\x03" + enc(secondary),
    "doc_arbiter": b"\x02" + enc(arbiter),
    "msg_load_balanced": b"\x00" + op_msg(balanced),
    "body_refused_retry": b"\x02" + enc(refused_retry),
}
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
