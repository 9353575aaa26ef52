"""Second level of use: a node holds one component's objects under a namespace.

The node "arm" in the namespace "robot1" publishes its joint state, listens to
its commands and offers a service; its topic and service names resolve under
the namespace (robot1/joints, robot1/cmd, robot1/home). A second node calls
the service. Shutting a node down shuts everything it created down.
Everything stays on 127.0.0.1 with multicast scouting off.
"""

import sys
import threading
from typing import Any

import tessmir
from tessmir import Node, ZenohConfig

LOOPBACK = ZenohConfig(
    extra_config={
        "mode": "peer",
        "listen": {"endpoints": ["tcp/127.0.0.1:0"]},
        "scouting": {"multicast": {"enabled": False}},
    }
)


def main() -> int:
    commands: list[Any] = []
    got_command = threading.Event()

    def on_command(msg: Any) -> None:
        commands.append(msg)
        got_command.set()

    with Node("arm", config=LOOPBACK, namespace="robot1") as arm, Node("planner") as planner:
        joints = arm.create_publisher("joints")
        arm.create_subscriber("/cmd", on_command)
        arm.create_service("home", lambda req: {"homed": True})
        arm.spin_in_background()  # the objects work on Zenoh's threads either way
        arm.log_info("ready")

        cmd = planner.create_publisher("robot1/cmd")
        for _ in range(50):
            cmd.publish({"move": "up"})
            if got_command.wait(0.1):
                break
        joints.publish([0.0, 1.57, 0.3])

        home = planner.create_service_client("robot1/home", timeout=2.0)
        home.wait_for_service(timeout=5.0)
        reply = home.call()

        print("arm's objects:", sorted(arm.publishers), sorted(arm.subscribers), sorted(arm.services))
        print("arm received:", commands[:1])
        print("planner got:", reply)
        print("active topics:", tessmir.get_active_topics())

    tessmir.cleanup_session()
    ok = commands[:1] == [{"move": "up"}] and reply == {"homed": True}
    print("ok" if ok else "something did not arrive")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
