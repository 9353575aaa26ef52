"""The keyed managers' lock: held over each whole change, object creation and
shutdown included, while readers never wait for it. A stand-in whose
constructor or shutdown blocks on an event holds a change open."""

import threading

import pytest

from tessmir.patterns.manager import PublisherManager, ServiceManager, SubscriberManager

from managerhelp import run_bounded, standins  # noqa: F401  (fixture)

SIDES = {
    "publisher": dict(
        manager=PublisherManager,
        cls="Publisher",
        add="add",
        add_args=(),
        remove="remove",
        names="get_topics",
        readers=lambda m: [
            lambda: m.get("other"),
            m.get_topics,
            lambda: m.publish("other", 1),
            lambda: m.publish_all(2),
            m.get_stats,
        ],
    ),
    "subscriber": dict(
        manager=SubscriberManager,
        cls="Subscriber",
        add="add",
        add_args=(),
        remove="remove",
        names="get_topics",
        readers=lambda m: [
            lambda: m.get("other"),
            lambda: m.get_latest("other"),
            m.get_all_latest,
            lambda: m.wait_for_message("other", 0.01),
            m.get_topics,
            m.get_stats,
        ],
    ),
    "service": dict(
        manager=ServiceManager,
        cls="Service",
        add="add_service",
        add_args=(print,),
        remove="remove_service",
        names="get_service_names",
        readers=lambda m: [
            lambda: m.call("client", b"r"),
            m.get_service_names,
            m.get_client_names,
            m.get_stats,
        ],
    ),
}


def prepare(side, standins):
    case = SIDES[side]
    manager = case["manager"]()
    getattr(manager, case["add"])("other", *case["add_args"])
    if case["manager"] is ServiceManager:
        manager.add_client("client")
    return case, manager, getattr(standins, case["cls"])


def start(fn):
    outcome = {}

    def body():
        outcome["result"] = fn()

    thread = threading.Thread(target=body, daemon=True)
    thread.start()
    return thread, outcome


def finish(thread, outcome):
    thread.join(10)
    assert not thread.is_alive()
    return outcome.get("result")


@pytest.mark.parametrize("side", SIDES)
def test_readers_do_not_wait_for_a_slow_add(side, standins, logs):
    case, manager, cls = prepare(side, standins)
    add = getattr(manager, case["add"])
    cls.block_in = "__init__"
    slow, slow_outcome = start(lambda: add("slow", *case["add_args"]))
    assert cls.entered.wait(5)
    assert manager._lock.locked()  # held over the creation

    for reader in case["readers"](manager):
        run_bounded(reader)
    # readers see the collection before the change, never in between
    assert getattr(manager, case["names"])() == ["other"]

    # a second add of the same name waits for the first and finds its object
    twin, twin_outcome = start(lambda: add("slow", *case["add_args"]))
    twin.join(0.2)
    assert twin.is_alive()

    cls.block.set()
    created = finish(slow, slow_outcome)
    assert finish(twin, twin_outcome) is created
    assert [o.key for o in cls.created] == ["other", "slow"]
    assert len(logs.messages("warning")) == 1
    assert getattr(manager, case["names"])() == ["other", "slow"]


@pytest.mark.parametrize("side", SIDES)
@pytest.mark.parametrize("change", ["remove", "shutdown"])
def test_readers_do_not_wait_for_a_slow_shutdown(side, change, standins):
    case, manager, cls = prepare(side, standins)
    cls.block_in = "shutdown"
    if change == "remove":
        slow, outcome = start(lambda: getattr(manager, case["remove"])("other"))
    else:
        slow, outcome = start(manager.shutdown)
    assert cls.entered.wait(5)
    assert manager._lock.locked()

    for reader in case["readers"](manager):
        run_bounded(reader)
    # the object leaves only after its shutdown has returned
    assert getattr(manager, case["names"])() == ["other"]

    adder, adder_outcome = start(
        lambda: getattr(manager, case["add"])("late", *case["add_args"])
    )
    adder.join(0.2)
    assert adder.is_alive()

    cls.block.set()
    finish(slow, outcome)
    finish(adder, adder_outcome)
    assert getattr(manager, case["names"])() == ["late"]
