"""The process exits cleanly whatever its threads are doing inside the library
when the main thread ends, or when Ctrl-C comes while the interpreter waits
for them: no thread may be inside Zenoh when finalization starts, and no
library frame may release a Python object when Python 3.13 unwinds a daemon
thread there.

Each scenario runs in a few child interpreters at once, with the main thread
ending at different moments; each child must exit with a clean status and no
fatal message, within the longest call time-out in flight plus two seconds
after its main thread ended (or after the interrupt). Besides threads that
call, publish and receive, the scenarios cover objects made from daemon
threads: Zenoh's callback threads are daemon threads then.
"""

import os
import select
import signal
import subprocess
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from children import run_python, start_python, stop
from loopback import loopback_dict

RUNS = 3
STARTUP_LIMIT = 30.0  # until the child's main thread ends
MARGIN = 2.0

PRELUDE = f"""
import sys, threading, time
import tessmir
from tessmir import ZenohConfig
from tessmir.api.publisher import Publisher
from tessmir.api.subscriber import Subscriber
from tessmir.api.service import Service, ServiceClient
tessmir.get_session(ZenohConfig(extra_config={loopback_dict()!r}))
MAIN_ENDS_AFTER = float(sys.argv[1])

def in_daemon_thread(target, *args):
    threading.Thread(target=target, args=args, daemon=True).start()

def end_main_thread():
    time.sleep(MAIN_ENDS_AFTER)
    print("exiting", flush=True)
"""

# name: (code, longest call time-out in flight, Ctrl-C after the main thread ended)
SCENARIOS = {
    "calls from 8 threads": (
        """
        service = Service("busy/echo", lambda request: request)
        client = ServiceClient("busy/echo", timeout=2.0)

        def call_forever():
            while True:
                client.call({"n": 1})

        for _ in range(8):
            in_daemon_thread(call_forever)
        end_main_thread()
        """,
        2.0,
        False,
    ),
    "async calls from 8 threads, each waiting for its callback": (
        """
        service = Service("busy/echo", lambda request: request)
        client = ServiceClient("busy/echo", timeout=2.0)

        def call_async_forever():
            while True:
                answered = threading.Event()
                client.call_async({"n": 1}, lambda response: answered.set())
                answered.wait(5.0)

        for _ in range(8):
            in_daemon_thread(call_async_forever)
        end_main_thread()
        """,
        2.0,
        False,
    ),
    "async calls every millisecond to a missing service from 4 threads": (
        """
        client = ServiceClient("busy/nobody", timeout=2.0)

        def call_async_forever():
            while True:
                client.call_async(b"x")
                time.sleep(0.001)

        for _ in range(4):
            in_daemon_thread(call_async_forever)
        end_main_thread()
        """,
        2.0,
        False,
    ),
    "subscriber callback busy for 10 s, then Ctrl-C": (
        """
        busy = threading.Event()

        def work_for_ten_seconds(message):
            busy.set()
            end = time.monotonic() + 10.0
            while time.monotonic() < end:
                sum(range(1000))

        subscriber = Subscriber("busy/slow", callback=work_for_ten_seconds)
        publisher = Publisher("busy/slow")
        while not busy.wait(0.1):
            publisher.publish({"go": 1})
        end_main_thread()
        """,
        0.0,
        True,
    ),
    "dictionaries, arrays and images published from 6 threads while subscribers decode": (
        """
        import numpy as np

        messages = [
            {"pose": [1.0, 2.0], "name": "r1"},
            np.random.default_rng(0).random((64, 64)).astype(np.float32),
            np.random.default_rng(1).integers(0, 255, (120, 160, 3), dtype=np.uint8),
        ]
        subscribers = [Subscriber(f"busy/t{k}", callback=lambda m: None) for k in range(3)]
        publishers = [Publisher(f"busy/t{k}") for k in range(3)]

        def publish_forever(k):
            while True:
                publishers[k].publish(messages[k])

        for i in range(6):
            in_daemon_thread(publish_forever, i % 3)
        end_main_thread()
        """,
        0.0,
        False,
    ),
    # The automatic codec calls codecs that a program put in place of its own:
    # the threads spend most of their time in that Python code.
    "codecs replaced by slow Python ones, used from 6 threads": (
        """
        import tessmir.serialization.basic as basic
        from tessmir.serialization import deserialize_auto, serialize_auto

        own_serialize, own_deserialize = basic.serialize_json, basic.deserialize_json

        def slow(codec):
            def replaced(value):
                sum(range(20000))
                return codec(value)
            return replaced

        basic.serialize_json = slow(own_serialize)
        basic.deserialize_json = slow(own_deserialize)

        def round_trips_forever():
            while True:
                deserialize_auto(serialize_auto({"pose": [1.0, 2.0]}))

        for _ in range(6):
            in_daemon_thread(round_trips_forever)
        end_main_thread()
        """,
        0.0,
        False,
    ),
    "one thread in one call": (
        """
        service = Service("busy/slow", lambda request: time.sleep(0.5) or request)
        client = ServiceClient("busy/slow", timeout=2.0)
        in_daemon_thread(client.call, b"x")
        end_main_thread()
        """,
        2.0,
        False,
    ),
    "one thread in one async call": (
        """
        service = Service("busy/slow", lambda request: time.sleep(0.5) or request)
        client = ServiceClient("busy/slow", timeout=2.0)
        client.call_async(b"x", print)
        end_main_thread()
        """,
        2.0,
        False,
    ),
    # Zenoh's callback threads inherit the daemon flag of the declaring thread.
    "subscriber and service declared from a daemon thread": (
        """
        def serve_forever():
            global subscriber, service
            subscriber = Subscriber("busy/daemon", callback=lambda message: None)
            service = Service("busy/daemon/srv", lambda request: request)
            while True:
                time.sleep(0.01)

        in_daemon_thread(serve_forever)
        end_main_thread()
        """,
        0.0,
        False,
    ),
    "objects made, used and shut down in a loop from 6 threads": (
        """
        def churn(k):
            while True:
                publisher = Publisher(f"churn/{k}")
                subscriber = Subscriber(f"churn/{k}", callback=lambda message: None)
                service = Service(f"churn/srv{k}", lambda request: request)
                client = ServiceClient(f"churn/srv{k}", timeout=0.5)
                publisher.publish({"k": k})
                client.call(1)
                for made in (publisher, subscriber, service):
                    made.shutdown()

        for k in range(6):
            in_daemon_thread(churn, k)
        end_main_thread()
        """,
        0.5,
        False,
    ),
}

FATAL_SIGNS = ("FATAL", "Fatal Python error", "Segmentation", "terminate called")


def wait_for_line(stream, text, deadline):
    seen = ""
    while text not in seen:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        ready, _, _ = select.select([stream], [], [], left)
        if ready:
            chunk = os.read(stream.fileno(), 4096).decode()
            if not chunk:
                return False
            seen += chunk
    return True


def run_child(code, main_ends_after, longest_timeout, interrupt):
    """Runs one child; returns (return code, stderr, what went wrong or None)."""
    with tempfile.TemporaryFile(mode="w+") as errors:
        child = start_python(
            code, main_ends_after, prelude=PRELUDE, ctrl_c=interrupt, stderr=errors, text=False
        )
        try:
            problem = None
            if not wait_for_line(child.stdout, "exiting", time.monotonic() + STARTUP_LIMIT):
                problem = "the main thread did not end"
            else:
                if interrupt:
                    time.sleep(0.5)  # the interpreter now waits for Zenoh's callback thread
                    child.send_signal(signal.SIGINT)
                limit = longest_timeout + MARGIN
                try:
                    child.wait(timeout=limit)
                except subprocess.TimeoutExpired:
                    problem = f"still running {limit} s after the main thread ended"
        finally:
            stop(child)
            child.stdout.close()
        errors.seek(0)
        return child.returncode, errors.read(), problem


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_exit_is_clean_while_threads_are_busy(scenario):
    code, longest_timeout, interrupt = SCENARIOS[scenario]
    # The main thread ends at moments spread over 0.2 to 1 s.
    moments = [0.2 + 0.8 * i / max(RUNS - 1, 1) for i in range(RUNS)]
    with ThreadPoolExecutor(max_workers=RUNS) as pool:
        results = list(
            pool.map(lambda moment: run_child(code, moment, longest_timeout, interrupt), moments)
        )
    clean_codes = (0, -signal.SIGINT) if interrupt else (0,)
    for returncode, stderr, problem in results:
        assert problem is None, problem + "\n" + stderr[-3000:]
        assert returncode in clean_codes, f"exit status {returncode}\n" + stderr[-3000:]
        assert not [sign for sign in FATAL_SIGNS if sign in stderr], stderr[-3000:]


def test_zenoh_operations_of_other_threads_are_refused_after_the_exit_clean_up():
    # Node-mode objects on a session of the caller's own, which the clean-up
    # does not close: what fails here fails because it was refused (unrefused,
    # the call would end without a reply and the publication would succeed).
    # The thread that cleaned up (the main thread) is still admitted.
    code = f"""
        import atexit, json, zenoh
        from loguru import logger
        logger.remove()
        logger.add(sys.stdout, level="WARNING", format="{{level}}|{{message}}")

        own = zenoh.open(zenoh.Config.from_json5(json.dumps({loopback_dict()!r})))
        client = ServiceClient("gate/nobody", session=own, timeout=0.5)
        publisher = Publisher("gate/topic", session=own)
        publisher.publish({{"x": 0}})
        go, done = threading.Event(), threading.Event()

        def after_exit_clean_up():
            go.wait(30.0)
            print("call returned", client.call(2), flush=True)
            try:
                publisher.publish({{"x": 1}})
                print("published", flush=True)
            except Exception as e:
                print("publish raised", type(e).__name__, e, flush=True)
            try:
                Publisher("gate/standalone")
            except Exception as e:
                print("standalone raised", type(e).__name__, e, flush=True)
            done.set()

        in_daemon_thread(after_exit_clean_up)

        def at_exit():
            go.set()
            done.wait(10.0)
            publisher.publish({{"x": 2}})
            print("main thread published", flush=True)
            own.close()

        atexit.register(at_exit)
        print("exiting", flush=True)
        """
    out = run_python(code, 0, prelude=PRELUDE)
    assert out.returncode == 0, out.stderr[-3000:]
    lines = out.stdout.split("exiting", 1)[1].splitlines()
    for expected in (
        "ERROR|Failed to call service 'gate/nobody': session closed",
        "call returned None",
        "ERROR|Failed to publish on 'gate/topic': Undeclared publisher",
        "publish raised ZError Undeclared publisher",
        "ERROR|Failed to create Zenoh session: session closed",
        "standalone raised ZError session closed",
        "main thread published",
    ):
        assert expected in lines, out.stdout
