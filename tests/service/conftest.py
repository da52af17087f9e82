"""Fixtures of the service tests: the fixed database address, the peer on it, the service."""
import fcntl

import pytest

from mongo_peer import peers  # noqa: F401  (a fixture)
from service_process import Service


@pytest.fixture
def port27017():
    """The service's database address is fixed: one test at a time holds it."""
    with open("/tmp/port27017.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@pytest.fixture
def peer(port27017, peers):
    return peers(port=27017)


@pytest.fixture
def service_factory():
    started = []

    def start(**kwargs):
        s = Service(**kwargs)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def service(peer, service_factory):
    s = service_factory()
    s.wait_listening()
    return s
