"""Waits with a time-out while the wall clock is stepped, as NTP or chrony
step a robot computer's clock after it booted with an old time: a step
either way neither ends a wait early nor stretches it. The child process
has the wall clock stepped by a small preloaded library of the tests'
own (no root needed); the time-outs are measured there on the monotonic
clock."""

import os
import pathlib
import subprocess

import pytest

from children import PRELUDE, run_python
from native import compiler

SHIM_SOURCE = pathlib.Path(__file__).with_name("wall_clock_step.c")
TIMEOUT = 1.5
STEP_AFTER = 0.3


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    library = tmp_path_factory.mktemp("clock") / "wall_clock_step.so"
    subprocess.run([compiler("CC", "gcc", "cc"), "-shared", "-fPIC", "-O1", str(SHIM_SOURCE), "-o", str(library),
                    "-ldl"], check=True, timeout=120)
    return library


def preloaded(library):
    """This environment with the stepper preloaded after whatever is
    preloaded already (a sanitizer runtime must stay first)."""
    first = os.environ.get("LD_PRELOAD", "")
    return dict(os.environ, LD_PRELOAD=f"{first} {library}".strip())


CHILD = """
import ctypes
from tessmir.api.convenience import wait_for_message

shim = ctypes.CDLL(sys.argv[1])
shim.step_wall_clock.argtypes = [ctypes.c_double]
step, timeout, step_after = float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])

# The stepper reaches the clock the process reads.
before = time.time()
shim.step_wall_clock(step)
assert abs(time.time() - before - step) < 5, "the wall clock was not stepped"
shim.step_wall_clock(-step)

subscriber = Subscriber("clock/quiet", config=LOOPBACK)
client = ServiceClient("clock/absent", config=LOOPBACK)
waits = {
    "Subscriber.wait_for_message": lambda: subscriber.wait_for_message(timeout=timeout),
    "ServiceClient.wait_for_service": lambda: client.wait_for_service(timeout=timeout),
    "wait_for_message": lambda: wait_for_message("clock/silent", timeout=timeout, config=LOOPBACK),
}
for name, wait in waits.items():
    stepper = threading.Timer(step_after, shim.step_wall_clock, args=(step,))
    stepper.start()
    started = time.monotonic()
    result = wait()
    elapsed = time.monotonic() - started
    stepper.join()
    shim.step_wall_clock(-step)
    print(f"RESULT|{name}|{result!r}|{elapsed:.3f}", flush=True)
subscriber.shutdown()
"""


@pytest.mark.parametrize("step", [3600.0, -3600.0], ids=["forward", "back"])
def test_a_wall_clock_step_neither_ends_nor_stretches_a_wait(shim, step):
    done = run_python(CHILD, shim, step, TIMEOUT, STEP_AFTER, prelude=PRELUDE, timeout=60,
                      env=preloaded(shim))
    assert done.returncode == 0, done.stderr
    results = [line.split("|")[1:] for line in done.stdout.splitlines()
               if line.startswith("RESULT|")]
    assert [name for name, _, _ in results] == [
        "Subscriber.wait_for_message", "ServiceClient.wait_for_service", "wait_for_message"]
    for name, result, elapsed in results:
        assert result in ("None", "False"), name
        # ended after its own time-out, not at the step nor an hour later
        assert TIMEOUT - 0.05 <= float(elapsed) < TIMEOUT + 3, (name, elapsed)
