"""The client's traffic as a scripted server sees it, through mongo_probe."""
import itertools
import uuid

import pytest

from mongo_peer import HANGUP, cluster_time, hello_reply, inserted, retryable_error

STANDALONE = hello_reply()


def handshakes(peer):
    return [s for s in peer.requests() if s.name == "isMaster" and not s.op_msg and "client" in s.doc]


def test_standalone_handshake_three_connections_ping_and_end_sessions(peers, probe):
    peer = peers(hello=STANDALONE)
    lines, status, _ = probe("mongodb://%s" % peer.address, "ping")
    assert lines == ["ping ok", "disconnect ok"]
    assert status == 0

    shakes = handshakes(peer)
    assert len(shakes) == 3  # status monitor, RTT monitor, the pool connection of the ping
    assert len({s.client_port for s in shakes}) == 3
    for s in shakes:
        assert s.namespace == "admin"
        assert s.flags == 4
        assert list(s.doc.keys()) == ["isMaster", "compression", "client"]
        assert s.doc["isMaster"] == 1 and type(s.doc["isMaster"]) is int
        assert s.doc["compression"] == []
        client = s.doc["client"]
        assert list(client.keys()) == ["driver", "os", "platform"]
        assert list(client["driver"].keys()) == ["name", "version"]
        assert client["os"] == {"type": "linux", "architecture": "amd64"}
        assert list(client["os"].keys()) == ["type", "architecture"]
        assert isinstance(client["platform"], str) and client["platform"]

    ping, = peer.requests("ping")
    assert ping.op_msg
    assert list(ping.doc.keys()) == ["ping", "lsid", "$db"]
    assert ping.doc["$db"] == "admin"
    lsid = ping.doc["lsid"]["id"]
    assert isinstance(lsid, uuid.UUID)  # the peer decodes binary subtype 4 as a UUID
    assert lsid.version == 4

    end, = peer.requests("endSessions")
    assert list(end.doc.keys()) == ["endSessions", "$db"]
    assert end.doc["endSessions"] == [{"id": lsid}]
    assert end.client_port == ping.client_port  # the pooled connection is reused

    ids = [s.request_id for s in peer.requests()]
    assert len(set(ids)) == len(ids) and min(ids) == 1  # one counter for every message, from 1


def test_insert_message_shape_and_no_retry_on_standalone(peers, probe):
    peer = peers(hello=STANDALONE)
    lines, _, _ = probe("mongodb://%s" % peer.address, "insert", "2")
    assert lines == ["ping ok", "insert ok", "insert ok", "disconnect ok"]
    inserts = peer.requests("insert")
    assert len(inserts) == 2
    for s in inserts:
        assert s.op_msg and s.flags == 0
        assert list(s.doc.keys()) == ["insert", "ordered", "lsid", "$db", "documents"]
        assert s.doc["insert"] == "Main" and s.doc["ordered"] is True and s.doc["$db"] == "Environment"
        doc, = s.doc["documents"]
        assert list(doc.keys())[0] == "_id"
    first, second = (s.doc["documents"][0]["_id"] for s in inserts)
    assert first.binary[4:9] == second.binary[4:9]
    assert int.from_bytes(second.binary[9:], "big") == (int.from_bytes(first.binary[9:], "big") + 1) % (1 << 24)
    assert inserts[0].doc["lsid"] == inserts[1].doc["lsid"]  # the session id comes back to the pool


def test_broken_connection_on_standalone_is_reported_without_retry(peers, probe):
    peer = peers(hello=STANDALONE, respond=lambda s: HANGUP if s.name == "insert" else None)
    lines, _, _ = probe("mongodb://%s" % peer.address, "insert", "1")
    assert lines[0] == "ping ok"
    insert_line = lines[1]
    ping, = peer.requests("ping")
    assert insert_line.startswith("insert error: connection(%s[-" % peer.address)
    assert insert_line.endswith("]) socket was unexpectedly closed: EOF")
    # status monitor, RTT monitor and pool connection take the numbers 2, 3, 4
    number = int(insert_line.split("[-")[1].split("]")[0])
    assert number in (2, 3, 4)
    assert len(peer.requests("insert")) == 1


def test_old_server_gets_op_query(peers, probe):
    peer = peers(hello=hello_reply(max_wire=5, session_timeout=None))
    lines, _, _ = probe("mongodb://%s" % peer.address, "insert", "1")
    assert lines == ["ping ok", "insert ok", "disconnect ok"]
    ping, = peer.requests("ping")
    assert not ping.op_msg and ping.namespace == "admin" and ping.flags == 4
    assert dict(ping.doc) == {"ping": 1}
    insert, = peer.requests("insert")
    assert not insert.op_msg and insert.namespace == "Environment" and insert.flags == 4
    assert list(insert.doc.keys()) == ["insert", "ordered", "documents"]
    assert len(insert.doc["documents"]) == 1
    checks = [s for s in peer.requests("isMaster") if "client" not in s.doc]
    assert all(not s.op_msg and dict(s.doc) == {"isMaster": 1} for s in checks)
    assert peer.requests("endSessions") == []  # no session was ever taken


def test_incompatible_server_fails_without_waiting(peers, probe):
    peer = peers(hello=hello_reply(max_wire=1))
    lines, status, took = probe("mongodb://%s" % peer.address, "pingonly")
    assert status == 1
    assert lines[0].startswith("ping error: server at %s reports wire version 1" % peer.address)
    assert "2 (MongoDB 2.6)" in lines[0]
    assert took < 10


def test_second_disconnect_is_refused(peers, probe):
    peer = peers(hello=STANDALONE)
    lines, _, _ = probe("mongodb://%s" % peer.address, "disconnect2")
    assert lines == ["ping ok", "disconnect ok", "disconnect error: client is disconnected"]


def test_unparsable_uri_fails_at_connect(probe):
    lines, status, took = probe("mongodb://h:99999", "ping")
    assert lines == ["connect error: error parsing uri: port must be in the range [1, 65535]"]
    assert status == 1 and took < 5


def replica_set(peers, insert_reply, session_timeout=lambda: 30):
    """A primary and a secondary; the client is given the primary alone.
    session_timeout() is the primary's at each of its hello replies."""
    members = []

    def member(kind):
        def answer(_):
            timeout = session_timeout() if kind == "primary" else 30
            return hello_reply(kind, hosts=[m.address for m in members], session_timeout=timeout,
                               **{"$clusterTime": cluster_time()})
        return answer

    def respond(seen):
        if seen.name == "insert":
            return insert_reply(seen)
        if seen.name == "isMaster":
            return None
        return {"ok": 1, "$clusterTime": cluster_time()}

    primary = peers(hello=member("primary"), respond=respond)
    secondary = peers(hello=member("secondary"), respond=respond)
    members.extend([primary, secondary])
    return primary, secondary


def test_replica_set_discovered_from_one_seed_and_ping_shape(peers, probe):
    primary, secondary = replica_set(peers, lambda s: inserted())
    lines, _, _ = probe("mongodb://%s" % primary.address, "insert", "2")
    assert lines == ["ping ok", "insert ok", "insert ok", "disconnect ok"]
    assert handshakes(secondary), "the secondary named by the primary is monitored"
    ping, = primary.requests("ping")
    assert list(ping.doc.keys()) == ["ping", "lsid", "$clusterTime", "$db", "$readPreference"]
    assert ping.doc["$readPreference"] == {"mode": "primary"}
    first, second = primary.requests("insert")
    assert list(first.doc.keys()) == ["insert", "ordered", "lsid", "txnNumber", "$clusterTime", "$db", "documents"]
    # One session, its number raised for each insert: a repeated number
    # would make the server take the second insert for a retry of the first.
    assert first.doc["lsid"] == second.doc["lsid"] == ping.doc["lsid"]
    assert [first.doc["txnNumber"], second.doc["txnNumber"]] == [1, 2]
    checks = [s for s in primary.requests("isMaster") if s.op_msg]
    assert checks and all(s.doc.get("$readPreference") == {"mode": "primaryPreferred"} for s in checks)


@pytest.mark.parametrize("failure", ["hangup", "retryable error"])
def test_retry_on_replica_set_repeats_id_lsid_and_txn_number(peers, probe, failure):
    def insert(seen):
        if len(primary.inserts()) == 1:
            return HANGUP if failure == "hangup" else retryable_error()
        return inserted()

    primary, _ = replica_set(peers, insert)
    lines, _, _ = probe("mongodb://%s" % primary.address, "insert", "1")
    assert lines == ["ping ok", "insert ok", "disconnect ok"]
    first, second = primary.requests("insert")
    assert first.doc["documents"] == second.doc["documents"]
    assert first.doc["lsid"] == second.doc["lsid"]
    assert first.doc["txnNumber"] == second.doc["txnNumber"] == 1
    assert second.request_id != first.request_id


def test_retry_endings(peers, probe):
    """Every attempt failing: two attempts and the second's error. The server
    re-selected after a broken first attempt no longer retryable: one attempt
    and the first's error."""
    def every_attempt_fails(seen):
        return retryable_error("attempt %d" % len(primary.requests("insert")))

    primary, _ = replica_set(peers, every_attempt_fails)
    lines, _, _ = probe("mongodb://%s" % primary.address, "insert", "1")
    assert lines == ["ping ok", "insert error: (ShutdownInProgress) attempt 2", "disconnect ok"]
    assert len(primary.requests("insert")) == 2

    def without_sessions_once_an_insert_came():
        return None if primary.requests("insert") else 30

    primary, _ = replica_set(peers, lambda seen: HANGUP, without_sessions_once_an_insert_came)
    lines, _, _ = probe("mongodb://%s" % primary.address, "insert", "1")
    assert lines[0] == "ping ok" and lines[2] == "disconnect ok", lines
    assert lines[1].startswith("insert error: connection(%s[-" % primary.address), lines
    assert lines[1].endswith("]) socket was unexpectedly closed: EOF"), lines
    assert len(primary.requests("insert")) == 1


def test_every_reply_cluster_time_reaches_later_commands(peers, probe):
    """A replica-set member whose handshake and command replies carry ever
    later cluster times (its status checks carry none, so that before the
    first command on a connection only handshakes have moved the time): each
    command carries at least the latest cluster time that had come back on
    its own connection, handshake included."""
    ticks = itertools.count(1)
    members = []

    def stamp(seen):
        gossip = cluster_time(next(ticks))
        seen.replied = gossip["clusterTime"]
        return {"$clusterTime": gossip}

    def hello(seen):
        return hello_reply("primary", hosts=[m.address for m in members], **({} if seen.op_msg else stamp(seen)))

    peer = peers(hello=hello, respond=lambda seen: None if seen.name == "isMaster" else inserted(**stamp(seen)))
    members.append(peer)
    lines, _, _ = probe("mongodb://%s" % peer.address, "insert", "2")
    assert lines == ["ping ok", "insert ok", "insert ok", "disconnect ok"]

    latest, checked = {}, set()
    for seen in peer.requests():
        if seen.op_msg:
            assert "$clusterTime" in seen.doc, seen.name
            sent, due = seen.doc["$clusterTime"]["clusterTime"], latest[seen.client_port]
            assert (sent.time, sent.inc) >= (due.time, due.inc), (seen.name, sent, due)
            checked.add(seen.client_port)
        if hasattr(seen, "replied"):
            latest[seen.client_port] = seen.replied
    assert len(checked) >= 2  # the RTT monitor's connection and the pool's


def test_awaited_checks_when_the_server_reports_a_topology_version(peers, probe):
    from bson import ObjectId, Int64
    version = {"processId": ObjectId(), "counter": Int64(3)}
    peer = peers(hello=hello_reply(max_wire=9, topologyVersion=version))
    lines, _, _ = probe("mongodb://%s" % peer.address, "idle", "1500")
    assert lines == ["ping ok", "disconnect ok"]
    awaited = [s for s in peer.requests("isMaster") if s.op_msg and "topologyVersion" in s.doc]
    assert awaited, "the check after a reply with topologyVersion asks the server to wait"
    for s in awaited:
        assert s.flags & (1 << 16)
        assert s.doc["topologyVersion"] == version
        assert s.doc["maxAwaitTimeMS"] == 10000 and isinstance(s.doc["maxAwaitTimeMS"], Int64)
    # This peer answers at once: the checks still keep 500 ms apart.
    by_port = {}
    for s in awaited:
        by_port.setdefault(s.client_port, []).append(s.at)
    for times in by_port.values():
        assert all(b - a >= 0.45 for a, b in zip(times, times[1:]))
