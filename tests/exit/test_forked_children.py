"""Processes forked from a program that uses the library: a child ends as a
child of a plain Python program would, a child that tries Zenoh is told at
once why it cannot, and the parent goes on undisturbed.

Each parent is a fresh interpreter in a process group of its own, and waits
for each of its children a bounded time, killing it when that runs out; the
group is killed if the parent itself overruns, so that a regression fails a
test instead of hanging the suite or leaving processes behind."""

import os
import signal
import subprocess

import pytest

from children import PRELUDE, python_command
from loopback import free_port, loopback_dict

# What every parent program below has at hand: the fork context, bounded
# waits for children, result lines, and a check that the parent's own
# traffic still flows.
FORKING = """
import multiprocessing, os, signal
from concurrent.futures import ProcessPoolExecutor
FORK = multiprocessing.get_context("fork")
BOUND = 10.0

def report(*words):
    print("RESULT", *words, flush=True)

def exit_code(pid):
    # an os.fork child's exit code, or "hung" when it outlives the bound (then killed)
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"

def ended(process):
    # a multiprocessing child's exit code, or "hung" as above
    process.join(BOUND)
    if process.is_alive():
        process.kill()
        process.join()
        return "hung"
    return process.exitcode

def in_process(target, *args):
    child = FORK.Process(target=target, args=args)
    child.start()
    return ended(child)

def in_pool():
    # the pool's own shutdown joins its workers; bounded here, they are
    # killed when it overruns
    pool = ProcessPoolExecutor(2, mp_context=FORK)
    sums = list(pool.map(sum, [range(10)] * 4, timeout=BOUND))
    workers = multiprocessing.active_children()
    closing = threading.Thread(target=pool.shutdown)
    closing.start()
    closing.join(BOUND)
    if closing.is_alive():
        for worker in workers:
            worker.kill()
        closing.join()
        return "hung"
    return f"sums={sums} codes={sorted({worker.exitcode for worker in workers})}"

def compute():
    return sum(range(1000))

def parent_works():
    # the parent's messages still arrive and its services still answer
    got = threading.Event()
    sub = Subscriber("fork/check", callback=lambda message: got.set())
    pub = Publisher("fork/check")
    srv = Service("fork/check/echo", lambda request: request)
    client = ServiceClient("fork/check/echo", timeout=2.0)
    deadline = time.monotonic() + BOUND
    while not got.is_set() and time.monotonic() < deadline:
        pub.publish(1)
        got.wait(0.05)
    answer = client.call(7)
    for obj in (sub, pub, srv):
        obj.shutdown()
    return "works" if got.is_set() and answer == 7 else f"broken got={got.is_set()} answer={answer}"

tessmir.get_session(LOOPBACK)
"""

# What the parent holds when it forks.
HOLDS = {
    "a session": "",
    "objects": """
        held = [Publisher("fork/held"), Subscriber("fork/held"),
                Service("fork/held/srv", lambda request: request), ServiceClient("fork/held/srv")]
        held[0].publish(0)
        held[3].call(0)
        """,
    "a spinning node": """
        node = Node("forker")
        node.create_subscriber("fork/node", callback=lambda message: None)
        node.create_publisher("fork/node").publish(0)
        node.spin_in_background()
        """,
    "a flood": """
        flood_publisher = Publisher("fork/flood")

        def flood():
            try:
                while True:
                    flood_publisher.publish(b"x" * 1000)
            except Exception:
                pass

        threading.Thread(target=flood, daemon=True).start()
        time.sleep(0.1)
        """,
}


def run_parent(code, opened=True, timeout=90):
    """Runs a parent program (PRELUDE, FORKING, then `code`) in a process
    group of its own; returns its exit code and output, killing the whole
    group if it overruns. Unless `opened`, the parent has no session yet."""
    forking = FORKING if opened else FORKING.replace("tessmir.get_session(LOOPBACK)\n", "")
    parent = subprocess.Popen(
        python_command(code, prelude=PRELUDE + forking),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        out, err = parent.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(parent.pid, signal.SIGKILL)
        out, err = parent.communicate()
        pytest.fail(f"the parent overran {timeout} s\n{out[-3000:]}\n{err[-3000:]}")
    finally:
        try:
            os.killpg(parent.pid, signal.SIGKILL)  # whatever of the group is left
        except ProcessLookupError:
            pass
    return parent.returncode, out, err


def results(out):
    return [line.split(" ", 1)[1] for line in out.splitlines() if line.startswith("RESULT ")]


@pytest.mark.parametrize("holds", HOLDS)
def test_a_child_that_only_computes_ends_at_once_and_the_parent_goes_on(holds):
    code = (
        HOLDS[holds]
        + """
        report("multiprocessing", in_process(compute))
        report("pool", in_pool())
        pid = os.fork()
        if pid == 0:
            compute()
            sys.exit(0)
        report("os.fork and sys.exit", exit_code(pid))
        pid = os.fork()
        if pid == 0:
            compute()  # and falls off the end of the program
        else:
            report("os.fork and the end", exit_code(pid))
            report("parent", parent_works())
        """
    )
    code_, out, err = run_parent(code)
    assert code_ == 0, err[-3000:]
    assert results(out) == [
        "multiprocessing 0",
        "pool sums=[45, 45, 45, 45] codes=[0]",
        "os.fork and sys.exit 0",
        "os.fork and the end 0",
        "parent works",
    ], out[-3000:] + err[-3000:]


# What a child may try; each is its first use of Zenoh.
ATTEMPTS = {
    "get the session": "tessmir.get_session()",
    "create a publisher": "Publisher('fork/new')",
    "create a subscriber on the inherited session": "Subscriber('fork/new', session=held[0]._session)",
    "publish through an inherited publisher": "held[0].publish({'x': 1})",
    "call through an inherited client": "held[3].call(1)",
    "call through a new client": "ServiceClient('fork/held/srv').call(1)",
    "call_async through an inherited client": "held[3].call_async(1, print)",
    "wait_for_service": "held[3].wait_for_service(1.0)",
}


def test_a_child_that_uses_zenoh_is_refused_at_once_and_the_parent_goes_on():
    code = (
        HOLDS["objects"]
        + f"""
        ATTEMPTS = {ATTEMPTS!r}

        def attempt(name):
            try:
                result = eval(ATTEMPTS[name])
            except Exception as e:
                text = str(e)
                ways_out = all(w in text for w in ("fork", '"spawn"', '"forkserver"'))
                report(name, type(e).__name__, "ways out named" if ways_out else text)
            else:
                report(name, "returned", repr(result))

        for name in ATTEMPTS:
            report(name, "exit", in_process(attempt, name))
            report(name, "then the parent", parent_works())
        """
    )
    code_, out, err = run_parent(code)
    assert code_ == 0, err[-3000:]
    expected = []
    for name in ATTEMPTS:
        expected += [
            f"{name} RuntimeError ways out named",
            f"{name} exit 0",
            f"{name} then the parent works",
        ]
    assert results(out) == expected, out[-3000:] + err[-3000:]


def test_what_needs_no_zenoh_goes_on_in_the_child_and_shutdown_keeps_what_it_inherited():
    code = (
        HOLDS["objects"]
        + """
        got = threading.Event()
        held[1].callback = lambda message: got.set()
        deadline = time.monotonic() + BOUND
        while not got.is_set() and time.monotonic() < deadline:
            held[0].publish({"x": 2})
            got.wait(0.05)

        def child():
            report("latest", held[1].get_latest())
            for obj in held[:3]:
                obj.shutdown()
            tessmir.cleanup_session()
            report("shut down")

        report("exit", in_process(child))
        report("parent", parent_works())
        """
    )
    code_, out, err = run_parent(code)
    assert code_ == 0, err[-3000:]
    assert results(out) == ["latest {'x': 2}", "shut down", "exit 0", "parent works"], (
        out[-3000:] + err[-3000:]
    )


def test_a_child_forked_before_any_session_opens_its_own():
    port = free_port()
    code = f"""
        listen = ZenohConfig(extra_config={loopback_dict(listen_port=port)!r})
        connect = ZenohConfig(extra_config={loopback_dict(connect_port=port)!r})
        stop = FORK.Event()

        def child():
            publisher = Publisher("fork/early", config=connect)
            while not stop.is_set():
                publisher.publish("from the child")
                stop.wait(0.05)

        early = FORK.Process(target=child)
        early.start()
        got = threading.Event()
        Subscriber("fork/early", callback=lambda message: got.set(), config=listen)
        report("received", got.wait(BOUND))
        stop.set()
        report("exit", ended(early))
        """
    code_, out, err = run_parent(code, opened=False)
    assert code_ == 0, err[-3000:]
    assert results(out) == ["received True", "exit 0"], out[-3000:] + err[-3000:]


def test_a_first_use_is_refused_at_once_behind_a_lock_the_parent_held_at_the_fork():
    # A thread of the parent inside opening the session, or inside a manager's
    # add, holds that lock at the fork; in the child it stays held for good.
    code = """
        from tessmir import PublisherManager, ServiceManager
        publishers, services = PublisherManager(), ServiceManager()
        publishers.add("fork/managed")
        LOCKS = {
            "get the session": (tessmir.get_session_manager()._session_lock,
                                lambda: tessmir.get_session()),
            "add a publisher": (publishers._lock, lambda: publishers.add("fork/other")),
            "add a publisher under a name held": (publishers._lock,
                                                  lambda: publishers.add("fork/managed")),
            "add a service": (services._lock, lambda: services.add_service("fork/s", len)),
        }

        def attempt(name):
            try:
                LOCKS[name][1]()
            except RuntimeError as e:
                report(name, "RuntimeError", "fork" in str(e))
            else:
                report(name, "returned")

        for name, (lock, _) in LOCKS.items():
            with lock:
                child = FORK.Process(target=attempt, args=(name,))
                child.start()
            report(name, "exit", ended(child))
        report("parent", parent_works())
        """
    code_, out, err = run_parent(code)
    assert code_ == 0, err[-3000:]
    expected = []
    for name in ("get the session", "add a publisher", "add a publisher under a name held",
                 "add a service"):
        expected += [f"{name} RuntimeError True", f"{name} exit 0"]
    assert results(out) == expected + ["parent works"], out[-3000:] + err[-3000:]


def test_a_child_whose_atexit_hook_cleans_up_ends_at_once_with_its_own_status():
    # The child's exit clean-up closes its gate first; that must not make the
    # child a thread allowed through it, or cleanup_session() would go on to
    # close the inherited session, which waits for ever.
    code = (
        HOLDS["objects"]
        + """
        import atexit
        pid = os.fork()
        if pid == 0:
            atexit.register(tessmir.cleanup_session)
            sys.exit(3)
        report("exit", exit_code(pid))
        report("parent", parent_works())
        """
    )
    code_, out, err = run_parent(code)
    assert code_ == 0, err[-3000:]
    assert results(out) == ["exit 3", "parent works"], out[-3000:] + err[-3000:]


def test_a_child_forked_in_an_atexit_hook_is_refused_its_first_zenoh_use():
    # atexit hooks run after the library's exit clean-up has closed the gate
    # in the parent; the child must not inherit the parent's pass through it.
    code = (
        HOLDS["objects"]
        + """
        import atexit

        def fork_at_exit():
            pid = os.fork()
            if pid == 0:
                try:
                    result = held[3].call(1)
                except RuntimeError as e:
                    report("child", "RuntimeError", "fork" in str(e))
                else:
                    report("child", "returned", repr(result))
                return  # and the child ends as the parent would have
            report("exit", exit_code(pid))

        atexit.register(fork_at_exit)
        """
    )
    code_, out, err = run_parent(code)
    assert code_ == 0, err[-3000:]
    assert results(out) == ["child RuntimeError True", "exit 0"], out[-3000:] + err[-3000:]


def test_a_parent_that_opened_raw_zenoh_before_the_library_has_its_children_refused():
    # The library's protection starts with its own first use of Zenoh, even
    # when the program's own zenoh.open came first.
    code = f"""
        import json, zenoh
        raw = zenoh.open(zenoh.Config.from_json5(json.dumps({loopback_dict()!r})))
        tessmir.get_session(LOOPBACK)

        def attempt():
            try:
                Publisher("fork/new")
            except RuntimeError as e:
                report("child", "RuntimeError", "fork" in str(e))
            else:
                report("child", "returned")

        report("exit", in_process(attempt))
        report("parent", parent_works())
        raw.close()
        """
    code_, out, err = run_parent(code, opened=False)
    assert code_ == 0, err[-3000:]
    assert results(out) == ["child RuntimeError True", "exit 0", "parent works"], (
        out[-3000:] + err[-3000:]
    )
