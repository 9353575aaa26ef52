"""The demo, `make demo`'s main job, run as a user would run it."""

import os

from children import run_program

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "demo.py")


def test_demo_delivers_every_message_and_the_reply():
    out = run_program(DEMO)
    assert out.returncode == 0, out.stdout + out.stderr
    lines = out.stdout.splitlines()
    assert "received on demo/status: {'robot': 'demo', 'battery': 0.87, 'ok': True}" in lines
    assert "received on demo/array: float64 array of shape (3,)" in lines
    assert "received on demo/camera: uint8 array of shape (48, 64, 3)" in lines
    assert "service reply: {'sum': 5}" in lines
    assert "node received: [0.0, 1.57, 0.3]" in lines
    assert "node service reply: {'homed': True}" in lines
    assert "manager service reply: {'count': 2}" in lines
    assert lines[-1] == "All messages and the reply arrived."
    stats = [l for l in lines if l.startswith("   ")]
    assert len(stats) == 3 + 3 + 2
    assert all("'publish_count': 0" not in l and "'receive_count': 0" not in l for l in stats)
