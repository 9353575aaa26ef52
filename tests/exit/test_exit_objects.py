"""Processes with live communication objects exit by themselves, also while
daemon threads wait, pace or publish in them."""

import pytest

from children import PRELUDE, problems, run_python

WITH_SESSION = PRELUDE + "session = tessmir.get_session(LOOPBACK)\n"


def run(code, timeout=30):
    return run_python(code, prelude=WITH_SESSION, timeout=timeout)


def test_exit_with_live_objects_in_both_modes():
    out = run(
        """
        received = []
        sub = Subscriber("exit/a", callback=received.append, deserializer=None)
        srv = Service("exit/s", lambda r: r, request_deserializer=None, response_serializer=None)
        pub = Publisher("exit/a", serializer=None)
        node_sub = Subscriber("exit/b", session=session, deserializer=None)
        node_srv = Service("exit/t", lambda r: r, session=session,
                           request_deserializer=None, response_serializer=None)
        node_pub = Publisher("exit/b", session=session, serializer=None)
        client = ServiceClient("exit/s", request_serializer=None, response_deserializer=None)
        assert client.wait_for_service(5.0)
        print("reply", client.call(b"hi"))
        pub.publish(b"x")
        node_pub.publish(b"y")
        print("ready")
        """
    )
    assert out.returncode == 0, out.stderr
    assert "reply b'hi'" in out.stdout and "ready" in out.stdout
    assert "INFO|tessmir.core.session|Cleaning up SessionManager resources" in out.stdout
    assert problems(out.stdout) == []


def test_exit_while_daemon_threads_wait_for_messages():
    # Python 3.13 ends a daemon thread that retakes the GIL during
    # finalization by unwinding its stack; a thread waking from the sleep
    # inside wait_for_message must not abort the process.
    out = run(
        """
        sub = Subscriber("exit/waiting", deserializer=None)

        def wait_forever():
            while True:
                sub.wait_for_message(timeout=1.0)

        for _ in range(300):
            threading.Thread(target=wait_forever, daemon=True).start()
        print("waiting")
        """
    )
    assert out.returncode == 0, out.stderr
    assert "waiting" in out.stdout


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


def test_exit_while_daemon_threads_publish_after_cleanup():
    # Clean-up at exit undeclares the publishers, so the threads' publish
    # calls fail and log while the interpreter finalizes; a thread unwound
    # there must not free the caught error without the GIL.
    code = """
        pubs = [Publisher(f"exit/p{i}", serializer=None) for i in range(4)]

        def publish_forever(pub):
            while True:
                try:
                    pub.publish(b"x")
                except Exception:
                    pass

        for i in range(12):
            threading.Thread(target=publish_forever, args=(pubs[i % 4],), daemon=True).start()
        import time
        time.sleep(0.3)
        print("publishing")
        """
    for _ in range(3):
        out = run(code)
        assert out.returncode == 0, out.stderr[-2000:]
        assert "publishing" in out.stdout


def test_a_construction_undone_after_the_exit_clean_up_leaves_zenoh_alone():
    # The declaration is admitted before the clean-up closes Zenoh to other
    # threads and returns after it; the construction then fails, and what it
    # declared must not be undeclared from this thread: closing the session
    # does that, and this thread must stay out of Zenoh from then on.
    out = run(
        """
        import atexit
        from tessmir.api import publisher
        from tessmir.api.publisher import RateLimitedPublisher

        class RefusingLimiter:  # refuses only once the publisher is declared
            def __init__(self, rate_hz):
                raise ValueError("refused rate")

        publisher.RateLimiter = RefusingLimiter
        declaring, cleaning, done = threading.Event(), threading.Event(), threading.Event()
        logger.add(lambda m: "Cleaning up SessionManager" in m and cleaning.set(), level="INFO")

        class Entity:
            undeclared = 0

            def undeclare(self):
                Entity.undeclared += 1

        class SlowSession:
            def declare_publisher(self, *args, **kwargs):
                declaring.set()
                cleaning.wait(30.0)
                return Entity()

        def construct():
            try:
                RateLimitedPublisher("exit/undone", 10.0, session=SlowSession(), serializer=None)
            except ValueError:
                print("refused rate", flush=True)
            print("undeclared", Entity.undeclared, flush=True)
            done.set()

        threading.Thread(target=construct, daemon=True).start()
        declaring.wait(10.0)
        atexit.register(lambda: done.wait(10.0))
        print("exiting")
        """
    )
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.split("exiting", 1)[1].splitlines()
    assert "refused rate" in lines and "undeclared 0" in lines, out.stdout
    assert problems(out.stdout) == []


def test_exit_does_not_wait_for_samples_queued_behind_a_slow_callback():
    out = run(
        """
        import time
        first = threading.Event()
        calls = []
        def slow(msg):
            calls.append(msg)
            first.set()
            time.sleep(0.5)
        sub = Subscriber("exit/slow", callback=slow, deserializer=None)
        pub = Publisher("exit/slow", serializer=None)
        deadline = time.monotonic() + 5
        while not first.is_set() and time.monotonic() < deadline:
            pub.publish(b"x")
            time.sleep(0.05)
        for _ in range(50):
            pub.publish(b"q")
        time.sleep(0.2)
        import atexit
        atexit.register(lambda: print("callbacks at exit", len(calls), flush=True))
        print("exiting", flush=True)
        """,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert "exiting" in out.stdout
    # The clean-up shuts the subscriber down: what was queued is dropped, not
    # handed to the callback one half-second at a time.
    lines = [l for l in out.stdout.splitlines() if l.startswith("callbacks at exit")]
    assert lines and int(lines[0].split()[-1]) <= 3, out.stdout


# A user's daemon thread keeps a visible lock for good while a message or a
# request waits for it on Zenoh's (non-daemon) callback thread: the handler
# gives up once the clean-up at exit has begun, so the process still ends.
KEEPS_A_LOCK = """
which, kind = sys.argv[1], sys.argv[2]
if which == "service":
    obj = Service("exit/held/svc", lambda r: r, request_deserializer=None,
                  response_serializer=None)
    client = ServiceClient("exit/held/svc", request_serializer=None,
                           response_deserializer=None, timeout=2.0)
    assert client.call(b"probe") == b"probe"
    lock = obj._lock
else:
    obj = Subscriber("exit/held", deserializer=None, buffer_size=10)
    pub = Publisher("exit/held", serializer=None)
    deadline = time.monotonic() + 5
    while not obj._receive_count and time.monotonic() < deadline:
        pub.publish(b"probe")
        time.sleep(0.05)
    lock = getattr(obj, which)
if kind != "Lock":  # a lock of another kind, put in place by the user
    lock = getattr(threading, kind)()
    setattr(obj, "_lock" if which == "service" else which, lock)
held = threading.Event()

def keep():
    lock.acquire()
    held.set()
    threading.Event().wait()

threading.Thread(target=keep, daemon=True).start()
held.wait(5)
if which == "service":
    threading.Thread(target=client.call, args=(b"x",), daemon=True).start()
else:
    pub.publish(b"x")
time.sleep(0.3)  # its handler now waits for the kept lock
print("exiting", flush=True)
"""


@pytest.mark.parametrize("which, kind", [
    ("_lock", "Lock"), ("_buffer_lock", "Lock"), ("service", "Lock"),
    ("_lock", "RLock"), ("_buffer_lock", "Semaphore"), ("service", "RLock"),
])
def test_exit_while_a_user_thread_keeps_a_lock_a_handler_waits_for(which, kind):
    out = run_python(KEEPS_A_LOCK, which, kind, prelude=WITH_SESSION, timeout=30)
    assert out.returncode == 0, out.stderr
    assert "exiting" in out.stdout
    # the client of the request left waiting gets no answer: that it says so is all
    assert [line for line in problems(out.stdout) if "No response from service" not in line] == []


def test_a_reply_refused_at_exit_is_not_reported_as_a_handler_error():
    # The clean-up closes the way into Zenoh before it shuts the service
    # down; a handler that returns in between has its reply refused.
    out = run(
        """
        released = threading.Event()

        def on_cleanup(message):
            if message.record["message"] == "Cleaning up SessionManager resources":
                released.set()  # the way into Zenoh is closed now
                time.sleep(0.5)  # the handler returns and replies meanwhile

        logger.add(on_cleanup, level="INFO")
        entered = threading.Event()

        def handler(request):
            entered.set()
            released.wait(10)
            return request

        srv = Service("exit/late/reply", handler)
        client = ServiceClient("exit/late/reply", timeout=5.0)
        threading.Thread(target=client.call, args=(1,), daemon=True).start()
        assert entered.wait(5)
        print("exiting", flush=True)
        """
    )
    assert out.returncode == 0, out.stderr
    assert "exiting" in out.stdout
    handler_errors = ("Service handler error", "Failed to process query")
    assert [line for line in problems(out.stdout) if line.split("|")[2].startswith(handler_errors)] == []
