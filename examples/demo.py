"""Opens the shared Zenoh session and shows what is registered on it.

The demo stays on this machine: the session is a peer that listens on
127.0.0.1 only and has multicast scouting turned off, so no router and no
network are needed.
"""

import tessmir
from tessmir import ZenohConfig

LOOPBACK = ZenohConfig(
    extra_config={
        "mode": "peer",
        "listen": {"endpoints": ["tcp/127.0.0.1:0"]},
        "scouting": {"multicast": {"enabled": False}},
    }
)


def main() -> None:
    print("Loopback configuration (no multicast, no router):", LOOPBACK.extra_config)
    session = tessmir.get_session(LOOPBACK)
    print("Shared session:", session.zid())
    print("Active topics:", tessmir.get_active_topics())
    print("Active services:", tessmir.get_active_services())
    tessmir.cleanup_session()


if __name__ == "__main__":
    main()
