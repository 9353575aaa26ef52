"""Clean-up at interpreter exit, in subprocesses with time limits."""

from children import PRELUDE, run_python


def run(code):
    return run_python(code, prelude=PRELUDE, timeout=20)


def cleanup_lines(stdout):
    return [l for l in stdout.splitlines() if l.endswith("Cleaning up SessionManager resources")]


def test_exit_with_live_callback_threads_does_not_hang():
    # Zenoh runs each callback subscriber and queryable on a non-daemon
    # thread; the interpreter joins those before atexit hooks run.
    out = run(
        """
        session = tessmir.get_session(LOOPBACK)
        sub = session.declare_subscriber("demo/exit", lambda sample: None)
        qbl = session.declare_queryable("demo/exit/q", lambda query: None)
        print("declared")
        """
    )
    assert out.returncode == 0, out.stderr
    assert "declared" in out.stdout
    assert len(cleanup_lines(out.stdout)) == 1
    assert "INFO|tessmir.core.session|Cleaning up SessionManager resources" in out.stdout


def test_explicit_cleanup_then_exit_runs_it_again():
    out = run(
        """
        tessmir.get_session(LOOPBACK)
        tessmir.cleanup_session()
        print("after explicit cleanup")
        """
    )
    assert out.returncode == 0, out.stderr
    assert len(cleanup_lines(out.stdout)) == 2


def test_each_instance_cleans_up_once_newest_first():
    out = run(
        """
        class Named:
            def __init__(self, label):
                self.label = label
            def shutdown(self):
                print("shutdown", self.label)

        first = tessmir.get_session_manager()
        first.register_publisher("a", Named("first"))
        first.reset()
        second = tessmir.SessionManager()
        second.register_publisher("b", Named("second"))
        print("--- exit")
        """
    )
    assert out.returncode == 0, out.stderr
    tail = out.stdout.split("--- exit", 1)[1]
    shutdowns = [l for l in tail.splitlines() if l.startswith("shutdown")]
    assert shutdowns == ["shutdown second", "shutdown first"]
