"""Every runnable bench is a command: `--help` says what it measures, its
options and how long a run takes, and exits 0; an unknown option stops it
with the usage line and exit status 2 before anything is measured."""

import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"
IMPORTED = {"command.py", "plain_codec.py", "sessions.py", "timing.py"}  # by the benches, not run
BENCHES = sorted(path.name for path in BENCH.glob("*.py") if path.name not in IMPORTED)


def run(script, *args):
    return subprocess.run(
        [sys.executable, str(BENCH / script), *args], capture_output=True, text=True, timeout=60
    )


@pytest.mark.parametrize("script", BENCHES)
def test_a_bench_tells_what_it_does_and_refuses_an_unknown_option(script):
    helped = run(script, "--help")
    assert helped.returncode == 0, helped.stderr[-2000:]
    assert helped.stdout.startswith(f"usage: {script}"), helped.stdout[:500]
    assert "A run takes " in helped.stdout

    refused = run(script, "--no-such-option")
    assert refused.returncode == 2, refused.stdout[-2000:] + refused.stderr[-2000:]
    assert f"usage: {script}" in refused.stderr
    assert "unrecognized arguments: --no-such-option" in refused.stderr
    assert refused.stdout == ""  # nothing measured
