"""Zenoh configurations that keep a test on 127.0.0.1: the machines that run
the suite allow loopback traffic only, and multicast packets are not
loopback, so every session a test opens has explicit endpoints and scouting
off."""

import json
import socket

import zenoh


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loopback_dict(listen_port=None, connect_port=None, mode="peer") -> dict:
    """A Zenoh configuration dictionary confined to 127.0.0.1."""
    cfg = {
        "mode": mode,
        "scouting": {"multicast": {"enabled": False}, "gossip": {"enabled": False}},
    }
    if mode != "client":
        cfg["listen"] = {"endpoints": [f"tcp/127.0.0.1:{listen_port or 0}"]}
    if connect_port is not None:
        cfg["connect"] = {"endpoints": [f"tcp/127.0.0.1:{connect_port}"]}
    return cfg


def loopback_zenoh_config(**kwargs) -> zenoh.Config:
    """The same configuration as Zenoh's own object, for a raw session."""
    return zenoh.Config.from_json5(json.dumps(loopback_dict(**kwargs)))
