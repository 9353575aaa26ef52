"""tessmir across machines, played on one: programs that reach each other
through a Zenoh router.

This program opens a Zenoh session in router mode (the part `zenohd` plays on
a real robot), then starts a worker program. Both programs use the library as
Zenoh clients of that router, configured only by two environment variables:

    ZENOH_MODE=client
    ZENOH_ROUTER=tcp/127.0.0.1:<the router's port>

The worker serves "routed/add" and echoes every message of "routed/ping" on
"routed/echo". This program pings, reads the echoes and calls the service;
then it closes the router and opens it again on the same port, and shows how
long the clients took to find it again by themselves.

Everything stays on this machine: the router listens on 127.0.0.1 only, and
neither the router nor the clients scout by multicast.
"""

import json
import os
import socket
import subprocess
import sys
import time
from typing import Any

import zenoh

import tessmir
from tessmir.api.publisher import Publisher
from tessmir.api.service import Service, ServiceClient
from tessmir.api.subscriber import Subscriber

BOUND = 20.0  # seconds allowed for each exchange, reconnection included


def free_loopback_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port: int = s.getsockname()[1]
        return port


def open_router(port: int) -> zenoh.Session:
    config = {
        "mode": "router",
        "listen": {"endpoints": [f"tcp/127.0.0.1:{port}"]},
        "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
    }
    return zenoh.open(zenoh.Config.from_json5(json.dumps(config)))


def use_router(endpoint: str) -> None:
    """Client mode through the environment alone: a configuration file named
    by TESSMIR_ZENOH_CONFIG or ZENOH_CONFIG would take precedence, so none is
    left in the environment that this program and its worker see."""
    os.environ.pop("TESSMIR_ZENOH_CONFIG", None)
    os.environ.pop("ZENOH_CONFIG", None)
    os.environ["ZENOH_MODE"] = "client"
    os.environ["ZENOH_ROUTER"] = endpoint


def add(request: dict[str, int] | None) -> dict[str, int] | None:
    if request is None:  # wait_for_service probes with an empty request
        return None
    return {"sum": request["a"] + request["b"]}


def worker() -> int:
    echo = Publisher("routed/echo", qos={"reliability": "reliable"})
    Subscriber("routed/ping", callback=echo.publish)
    Service("routed/add", add)
    print("worker ready", flush=True)
    sys.stdin.read()  # runs until the main program closes our stdin
    return 0


def ping_until_echoed(pub: Publisher, echoes: Subscriber, phase: str) -> Any:
    """Pings until an echo of this phase comes back; returns it, or None."""
    deadline = time.monotonic() + BOUND
    n = 0
    while time.monotonic() < deadline:
        pub.publish({"phase": phase, "n": n})
        n += 1
        message = echoes.wait_for_message(timeout=0.1)
        if message is not None and message["phase"] == phase:
            return message
    return None


def call_until_answered(client: ServiceClient, request: dict[str, int]) -> Any:
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        reply = client.call(request, timeout=0.5)
        if reply is not None:
            return reply
    return None


def main() -> int:
    port = free_loopback_port()
    endpoint = f"tcp/127.0.0.1:{port}"
    router = open_router(port)
    print(f"router listening on {endpoint} (multicast scouting off)")

    use_router(endpoint)
    child = subprocess.Popen(
        [sys.executable, __file__, "--worker"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
    )
    assert child.stdin is not None and child.stdout is not None  # both are pipes
    ok = False
    try:
        if child.stdout.readline().strip() != "worker ready":
            print("the worker did not start")
            return 1
        print("worker started in client mode: ZENOH_MODE=client, ZENOH_ROUTER=" + endpoint)

        echoes = Subscriber("routed/echo")
        pings = Publisher("routed/ping", qos={"reliability": "reliable"})
        client = ServiceClient("routed/add", timeout=2.0)

        available = client.wait_for_service(timeout=BOUND)
        echo = ping_until_echoed(pings, echoes, "before")
        reply = client.call({"a": 2, "b": 3}) if available else None
        print("echo:", echo)
        print("reply:", reply)

        router.close()
        router = open_router(port)
        reopened = time.monotonic()
        print("router closed and opened again on the same port")
        echo_after = ping_until_echoed(pings, echoes, "after")
        echo_delay = time.monotonic() - reopened
        reply_after = call_until_answered(client, {"a": 4, "b": 5})
        call_delay = time.monotonic() - reopened
        print(f"echo after the restart: {echo_after} ({echo_delay:.2f} s after it)")
        print(f"reply after the restart: {reply_after} ({call_delay:.2f} s after it)")

        ok = (
            echo is not None
            and reply == {"sum": 5}
            and echo_after is not None
            and reply_after == {"sum": 9}
        )
    finally:
        child.stdin.close()
        try:
            child.wait(timeout=15)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        tessmir.cleanup_session()
        router.close()

    if not ok:
        print("Something did not go through the router.")
        return 1
    print("Messages and calls went through the router, before and after its restart.")
    return 0


if __name__ == "__main__":
    sys.exit(worker() if sys.argv[1:] == ["--worker"] else main())
