"""The runtime's process-level behaviour: the stop message, closed pipes,
signal dispositions and fatal dumps, run through runtime_probe."""
import os
import re
import signal
import subprocess
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
PROBE = os.path.join(BUILD, "tests", "runtime", "runtime_probe")

ROUTINE = re.compile(r"^\S.*\(\.\.\.\)\n\t\S+:\d+ \+0x[0-9a-f]+$", re.M)


def environment(mode="release"):
    env = {k: v for k, v in os.environ.items() if k != "GIN_MODE"}
    if mode is not None:
        env["GIN_MODE"] = mode
    return env


def run(*args, mode="release", **kwargs):
    return subprocess.run([PROBE, *args], capture_output=True, env=environment(mode), timeout=30, **kwargs)


def ignoring(*signals):
    def setup():
        for s in signals:
            signal.signal(s, signal.SIG_IGN)
    return setup


class Sleeper:
    """The probe waiting for signals, once it has said it is ready."""

    def __init__(self, preexec_fn=None):
        self.proc = subprocess.Popen([PROBE, "sleep"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=environment(), preexec_fn=preexec_fn)
        assert self.proc.stdout.readline() == b"ready\n"

    def alive_after(self, sig):
        self.proc.send_signal(sig)
        try:
            self.proc.wait(0.3)
        except subprocess.TimeoutExpired:
            return True
        return False

    def finish(self):
        self.proc.kill()
        self.proc.wait()
        stderr = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return stderr


@pytest.mark.parametrize("text", ["connect failed", "first line\nsecond line\twith a tab", ""])
def test_stop_message(text):
    result = run("stop", text)
    assert result.returncode == 2
    assert result.stdout == b""
    err = result.stderr.decode()
    first, _, rest = err.partition("\n\n")
    assert first == "panic: " + text
    lines = rest.split("\n")
    assert lines[0] == "thread 1 [running]:"
    assert rest.endswith("\n")
    routines = ROUTINE.findall("\n".join(lines[1:]))
    # The caller of stop comes first: the runtime's own routines are left out.
    assert "failDeeply" in routines[0] and "runtime_probe.cpp:" in routines[0]
    assert routines[-1].startswith("main(...)\n")
    assert "runtime::stop" not in rest


def test_bad_run_mode_stops_before_anything_else():
    result = run("new-objectids", "3", mode="Debug")
    assert result.returncode == 2
    assert result.stdout == b""
    lines = result.stderr.decode().split("\n")
    assert lines[0] == "panic: unknown run mode: Debug (available mode: debug release test)"
    assert lines[1] == ""
    assert lines[2] == "thread 1 [running]:"


@pytest.mark.parametrize("mode", [None, "", "debug", "release", "test"])
def test_accepted_run_modes_go_on(mode):
    result = run("new-objectids", "1", mode=mode)
    assert result.returncode == 0 and result.stderr == b""
    assert re.fullmatch(rb"[0-9a-f]{24}\n", result.stdout)


def test_objectids_of_one_process_share_the_process_part_and_count_up():
    ids = [bytes.fromhex(line) for line in run("new-objectids", "3").stdout.decode().split()]
    assert len(ids) == 3
    assert ids[0][4:9] == ids[1][4:9] == ids[2][4:9]
    counters = [int.from_bytes(i[9:], "big") for i in ids]
    assert counters[1] == (counters[0] + 1) % (1 << 24) and counters[2] == (counters[1] + 1) % (1 << 24)
    assert abs(int.from_bytes(ids[0][:4], "big") - int(time.time())) <= 2
    other = bytes.fromhex(run("new-objectids", "1").stdout.decode().strip())
    assert other[4:9] != ids[0][4:9]


@pytest.mark.parametrize("preexec", [None, ignoring(signal.SIGPIPE)], ids=["default", "ignored-at-start"])
@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_closed_pipe_behind_a_standard_output_object_kills_by_sigpipe(preexec, stream):
    read_end, write_end = os.pipe()
    os.close(read_end)
    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, stream: write_end}
    proc = subprocess.Popen([PROBE, "write-" + stream, "10"], **streams, env=environment(), preexec_fn=preexec)
    os.close(write_end)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == -signal.SIGPIPE
    assert (err if stream == "stdout" else out) == b""


@pytest.mark.parametrize("args, status, stdout", [
    (["print-error-line", "3"], 0, b"went on\n"),
    (["stop", "lost"], 2, b""),
], ids=["error-line", "stop"])
def test_closed_stderr_pipe_loses_the_text_and_the_process_goes_on(args, status, stdout):
    read_end, write_end = os.pipe()
    os.close(read_end)
    result = subprocess.run([PROBE, *args], stdout=subprocess.PIPE, stderr=write_end, env=environment(), timeout=30)
    os.close(write_end)
    assert result.returncode == status
    assert result.stdout == stdout


@pytest.mark.parametrize("sig, ignored_at_start, survives", [
    (signal.SIGTERM, False, False),
    (signal.SIGTERM, True, False),
    (signal.SIGHUP, False, False),
    (signal.SIGHUP, True, True),
    (signal.SIGINT, False, False),
    (signal.SIGINT, True, True),
])
def test_ending_signals(sig, ignored_at_start, survives):
    sleeper = Sleeper(ignoring(sig) if ignored_at_start else None)
    assert sleeper.alive_after(sig) == survives
    if not survives:
        assert sleeper.proc.returncode == -sig
    assert sleeper.finish() == b""


def test_ignored_signals_have_no_effect():
    sleeper = Sleeper()
    for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGPIPE, signal.SIGALRM, signal.SIGCHLD, signal.SIGWINCH,
                signal.SIGURG, signal.SIGXFSZ):
        assert sleeper.alive_after(sig), sig
    assert sleeper.finish() == b""


@pytest.mark.parametrize("sig, name", [(signal.SIGQUIT, "SIGQUIT: quit"), (signal.SIGABRT, "SIGABRT: abort")])
def test_quit_and_abort_dump_stacks_and_registers(sig, name):
    sleeper = Sleeper()
    sleeper.proc.send_signal(sig)
    sleeper.proc.wait(10)
    err = sleeper.proc.stderr.read().decode()
    sleeper.finish()
    assert sleeper.proc.returncode == 2
    assert err.startswith(name + "\nPC=0x")
    # Both threads of the probe, the one the signal reached first.
    headers = re.findall(r"^thread (\d+) \[(\w+)\]:$", err, re.M)
    assert len(headers) == 2 and headers[0][1] == "running" and headers[1][1] == "interrupted"
    assert "1" in (headers[0][0], headers[1][0])
    assert re.search(r"^main\(\.\.\.\)\n\t\S+runtime_probe.cpp:\d+ \+0x[0-9a-f]+$", err, re.M)
    assert re.search(r"^rip +0x[0-9a-f]+$", err, re.M) and re.search(r"^rsp +0x[0-9a-f]+$", err, re.M)


def built_with_address_sanitizer():
    with open(PROBE, "rb") as f:
        return b"__asan_init" in f.read()


@pytest.mark.skipif(built_with_address_sanitizer(), reason="the address sanitizer takes over allocation failures")
def test_memory_exhausted():
    result = run("exhaust-memory")
    assert result.returncode == 2
    err = result.stderr.decode()
    assert err.startswith("fatal error: out of memory\n\nthread 1 [running]:\n")
    assert "runtime_probe.cpp:" in err


@pytest.mark.parametrize("cpus", [{0}, {0, 1}, {0, 2, 3}])
def test_one_connection_loop_per_cpu_the_process_may_run_on(cpus):
    if not cpus <= os.sched_getaffinity(0):
        pytest.skip(f"CPUs {sorted(cpus)} are not all ours")
    result = subprocess.run([PROBE, "event-loops"], capture_output=True, env=environment(), timeout=30,
                            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{len(cpus)}\n".encode()
