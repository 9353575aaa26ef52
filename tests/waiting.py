"""Bounded waiting for the tests: nothing in the suite waits without a limit."""

import time


def until(predicate, timeout=5.0, interval=0.01):
    """Polls `predicate` until it holds or `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


def send_until_received(send, received, timeout=5.0):
    """Sends repeatedly until `received()` holds: a fresh subscription on a
    connected peer takes a moment to be known to the publishing side."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        send()
        if until(received, timeout=0.1):
            return True
    return False
