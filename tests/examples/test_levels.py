"""The example of each level of use runs as a user would run it, on loopback."""

import os

import pytest

from children import run_program

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


@pytest.mark.parametrize(
    "example, shows",
    [
        ("direct_objects.py", ["client got: {'sum': 5}", "call_service got: {'sum': 42}"]),
        ("node.py", ["arm received: [{'move': 'up'}]", "planner got: {'homed': True}"]),
        ("managers.py", ["service: {'count': 3}", "lidar: {'ranges': [1.0, 1.2, 0.9]}"]),
    ],
)
def test_example_runs_and_everything_arrives(example, shows):
    out = run_program(os.path.join(EXAMPLES, example))
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    for line in shows:
        assert line in lines
    assert lines[-1] == "ok"
