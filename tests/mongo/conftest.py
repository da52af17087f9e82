"""Fixtures of the client's wire tests: scripted peers, and the probe that drives the client."""
import os
import subprocess
import time

import pytest

from mongo_peer import peers  # noqa: F401  (a fixture)

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
PROBE = os.path.join(BUILD, "tests", "mongo", "mongo_probe")


@pytest.fixture
def probe():
    """Runs mongo_probe(uri, *args); returns (lines of its report, exit status, seconds taken)."""
    if not os.path.exists(PROBE):
        pytest.skip("mongo_probe is not built in %s" % BUILD)

    def run(uri, *args, timeout=60):
        started = time.monotonic()
        done = subprocess.run([PROBE, uri, *args], capture_output=True, text=True, timeout=timeout)
        return done.stdout.splitlines(), done.returncode, time.monotonic() - started

    return run
