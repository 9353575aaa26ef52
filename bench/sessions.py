"""Zenoh sessions for the benches: peers on loopback, multicast scouting off."""

import json
import socket
import subprocess
import sys
import threading
import time

import zenoh


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loopback(listen=None, connect=None):
    """The configuration of a peer listening on 127.0.0.1 (any port when `listen` is None)."""
    cfg = {"mode": "peer", "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
           "listen": {"endpoints": [f"tcp/127.0.0.1:{listen or 0}"]}}
    if connect:
        cfg["connect"] = {"endpoints": [f"tcp/127.0.0.1:{connect}"]}
    return cfg


def open_session(listen=None, connect=None):
    return zenoh.open(zenoh.Config.from_json5(json.dumps(loopback(listen, connect))))


def wait_until(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("peers did not match in time")
        time.sleep(0.01)


def start_peer(script, port, timeout=60.0):
    """Starts `script --peer port` in a child interpreter and waits, at most
    `timeout` seconds, for the line that says it is ready. Its standard
    input is a pipe: end_peer closes it to tell the peer to go."""
    child = subprocess.Popen([sys.executable, script, "--peer", str(port)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = []
    reader = threading.Thread(target=lambda: line.append(child.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    if not line or line[0].strip() != "ready":
        end_peer(child)
        raise RuntimeError("the peer process did not start")
    return child


def end_peer(child):
    """Ends a peer process started with its standard input a pipe: closing
    that pipe tells it to go; one that does not within 10 s is killed."""
    try:
        child.stdin.close()
    except OSError:
        pass
    try:
        child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait(timeout=10)
