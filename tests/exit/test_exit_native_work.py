"""Daemon threads busy in the library's own work when the interpreter ends
(codecs, periodic executors, paced loops) must not take the process down
(they wait for the GIL it never gives back)."""

from children import run_python


def test_exit_while_daemon_threads_encode():
    code = """
        import threading, time
        import numpy as np
        import tessmir
        from tessmir.serialization import serialize_numpy, deserialize_numpy, serialize_image

        big = np.random.default_rng(0).random((512, 512)).astype(np.float32)
        picture = np.random.default_rng(1).integers(0, 255, (480, 640, 3), dtype=np.uint8)

        def arrays():
            while True:
                deserialize_numpy(serialize_numpy(big, compress=True))

        def images():
            while True:
                serialize_image(picture)

        for work in (arrays, images) * 3:
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.3)
        print("exiting")
        """
    for _ in range(3):
        out = run_python(code)
        assert out.returncode == 0, out.stderr[-2000:]
        assert out.stdout.strip() == "exiting"


def test_exit_while_executor_worker_logs_its_failure():
    # The worker is still logging the failure of its function when the
    # interpreter finalizes (a slow logger, a slow teardown); Python then
    # unwinds it, and the caught error must not be freed without the GIL.
    out = run_python(
        """
        import gc, time
        import tessmir.utils.rate_limiter as rl

        class SlowLogger:
            def __getattr__(self, level):
                def emit(message):
                    if level == "error":
                        time.sleep(0.5)
                return emit

        class SlowTeardown:
            def __del__(self, sleep=time.sleep):
                sleep(1.0)

        rl.logger = SlowLogger()
        gc.disable()
        cycle = SlowTeardown()
        cycle.me = cycle  # freed by the collection during finalization
        del cycle

        def fail():
            raise ValueError("boom")

        rl.PeriodicExecutor(fail, 100.0).start()
        time.sleep(0.1)
        print("exiting")
        """
    )
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() == "exiting"


def test_interpreter_exits_cleanly_with_running_workers_and_paced_threads():
    # Daemon threads still waiting in the library when the interpreter ends
    # must not take the process down with them.
    code = """
        import threading, time
        from tessmir.utils import PeriodicExecutor, RateLimiter
        executors = [PeriodicExecutor(lambda: None, rate_hz=1000.0) for _ in range(4)]
        for e in executors:
            e.start()
        def pace():
            limiter = RateLimiter(500.0)
            while True:
                limiter.sleep()
        for _ in range(4):
            threading.Thread(target=pace, daemon=True).start()
        time.sleep(0.3)
        print("exiting")
        """
    for _ in range(3):
        out = run_python(code, timeout=30)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "exiting"
