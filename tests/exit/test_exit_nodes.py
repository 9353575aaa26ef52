"""Processes whose nodes are still spinning exit by themselves, and the spin
threads never take the process down at interpreter exit."""

import pytest

from children import PRELUDE, problems, run_python


def run(code):
    return run_python(code, prelude=PRELUDE, timeout=30)


def test_exit_while_a_node_spins_in_the_background():
    out = run(
        """
        node = Node("bg", LOOPBACK, "robot")
        received = []
        node.create_subscriber("status", received.append)
        pub = node.create_publisher("status")
        node.create_service("echo", lambda req: req)
        client = node.create_service_client("echo")
        node.spin_in_background()
        assert client.wait_for_service(5.0)
        print("reply", client.call("hi"))
        pub.publish({"ok": True})
        print("ready")
        """
    )
    assert out.returncode == 0, out.stderr[-2000:]
    assert "reply hi" in out.stdout and "ready" in out.stdout
    assert "INFO|tessmir.core.session|Cleaning up SessionManager resources" in out.stdout
    assert problems(out.stdout) == []


@pytest.mark.parametrize("delay", [0.0, 0.13, 0.27])
def test_exit_with_spin_threads_in_every_state(delay):
    # Many spin threads waking up around the moment the interpreter
    # finalizes: asleep, reading the flag, leaving their loop under the lock,
    # or being restarted; others spin in the foreground on daemon threads.
    out = run(
        f"""
        logger.remove()
        nodes = [Node(f"n{{i}}", LOOPBACK) for i in range(40)]
        for node in nodes[:20]:
            node.spin_in_background()

        def toggle(node):
            while True:
                node.spin_in_background()
                time.sleep(0.01)
                node._running = False

        for node in nodes[20:30]:
            threading.Thread(target=toggle, args=(node,), daemon=True).start()
        for node in nodes[30:35]:
            threading.Thread(target=node.spin, daemon=True).start()
        for node in nodes[35:]:
            threading.Thread(target=lambda n=node: [n.spin_once(0.03) for _ in iter(int, 1)],
                             daemon=True).start()
        time.sleep(0.2 + {delay})
        print("exiting")
        """
    )
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.splitlines()[-1] == "exiting"
