"""Processes exit by themselves while daemon threads wait in a paced
publication or in a one-call wait."""

from children import problems
from test_api_exit import run


def test_exit_while_daemon_threads_wait_in_paced_and_one_call_operations():
    out = run(
        """
        from tessmir.api.publisher import RateLimitedPublisher
        paced = RateLimitedPublisher("exit/paced", 0.5, serializer=None)

        def publish_forever():
            while True:
                paced.publish(b"x")

        def wait_once():
            tessmir.wait_for_message("exit/once", timeout=60.0)

        for _ in range(8):
            threading.Thread(target=publish_forever, daemon=True).start()
        threading.Thread(target=wait_once, daemon=True).start()
        import time
        time.sleep(0.5)
        print("waiting")
        """
    )
    assert out.returncode == 0, out.stderr[-2000:]
    assert "waiting" in out.stdout
    assert problems(out.stdout) == []
