"""Fixtures of the client's wire tests."""
import pytest

from mongo_wire_peer import Peer


@pytest.fixture
def peers():
    made = []

    def make(hello, handler=None):
        peer = Peer(hello, handler)
        made.append(peer)
        return peer

    yield make
    for peer in made:
        peer.stop()
