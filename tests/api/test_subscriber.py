"""Subscriber: sample handling, buffer, readers, waiting, modes, shutdown."""

import collections
import gc
import sys
import threading
import time

import pytest
import zenoh

import tessmir
from tessmir.api.subscriber import BufferedSubscriber, Subscriber

from apihelp import FakeSample, RecordingSession, send_until_received, until


def fake_subscriber(**kwargs):
    kwargs.setdefault("deserializer", None)
    session = RecordingSession()
    sub = Subscriber("s/topic", session=session, **kwargs)
    return sub, session


def test_declaration_hands_the_handler_to_zenoh(logs):
    sub, session = fake_subscriber()
    (entity,) = session.declared
    assert entity.args == ("s/topic", sub._on_sample) and entity.kwargs == {}
    assert sub.zenoh_subscriber is entity and sub.session is session
    assert "Created subscriber for topic 's/topic'" in logs.messages("debug")
    assert type(sub._lock) is type(threading.Lock()) is type(sub._buffer_lock)
    assert sub._lock is not sub._buffer_lock


def test_readers_before_any_sample():
    sub, _ = fake_subscriber()
    assert sub.get_latest() is None
    assert sub.get_buffer() == []
    assert sub.get_stats() == {
        "topic": "s/topic",
        "receive_count": 0,
        "last_receive_time_ns": None,
        "buffer_size": 0,
    }


@pytest.mark.parametrize(
    "buffer_size, samples, expected_buffer",
    [
        (1, [b"a", b"b", b"c"], [b"c"]),
        (3, [b"a", b"b", b"c", b"d"], [b"b", b"c", b"d"]),
        (sys.maxsize, [b"a", b"b", b"c", b"d"], [b"a", b"b", b"c", b"d"]),  # no bound
        (0, [b"a", b"b"], []),
        (-2, [b"a", b"b"], []),
    ],
)
def test_buffer_capacity(buffer_size, samples, expected_buffer):
    sub, _ = fake_subscriber(buffer_size=buffer_size)
    for data in samples:
        sub._on_sample(FakeSample(data))
    assert sub.get_buffer() == expected_buffer
    assert sub.get_latest() == samples[-1]
    stats = sub.get_stats()
    assert stats["receive_count"] == len(samples)
    assert stats["buffer_size"] == len(expected_buffer)
    assert isinstance(stats["last_receive_time_ns"], int)


def test_lowering_the_capacity_keeps_the_length():
    sub, _ = fake_subscriber(buffer_size=5)
    for data in [b"1", b"2", b"3", b"4"]:
        sub._on_sample(FakeSample(data))
    sub.buffer_size = 2
    sub._on_sample(FakeSample(b"5"))
    sub._on_sample(FakeSample(b"6"))
    assert sub.get_buffer() == [b"3", b"4", b"5", b"6"]


class RecordsCalls:
    """A buffer of the user's that records its append and pop calls."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def append(self, item):
        self.calls.append(("append", item))
        super().append(item)

    def pop(self, index=-1):
        self.calls.append(("pop", index))
        return super().pop(index)

    def clear(self):
        self.calls.append(("clear",))
        super().clear()


class RecordingList(RecordsCalls, list):
    """A list, but not exactly one."""


class RecordingUserList(RecordsCalls, collections.UserList):
    pass


@pytest.mark.parametrize("buffer_type", [RecordingList, RecordingUserList])
def test_a_buffer_that_is_not_exactly_a_list_is_used_through_its_own_methods(buffer_type):
    sub = BufferedSubscriber("s/topic", session=RecordingSession(), deserializer=None,
                             buffer_size=2)
    sub._message_buffer = buffer = buffer_type()
    for data in [b"a", b"b", b"c"]:
        sub._on_sample(FakeSample(data))
    assert list(buffer) == sub.get_buffer() == [b"b", b"c"]
    assert buffer.calls == [("append", b"a"), ("append", b"b"), ("append", b"c"), ("pop", 0)]
    sub.clear_buffer()
    assert list(buffer) == sub.get_buffer() == [] and buffer.calls[4:] == [("clear",)]


@pytest.mark.parametrize("deserializer", [None, 0, ""])
def test_falsy_deserializer_hands_over_bytes(deserializer):
    sub, _ = fake_subscriber(deserializer=deserializer)
    sub._on_sample(FakeSample(b"\x0bpayload"))
    assert sub.get_latest() == b"\x0bpayload"


def test_deserializer_and_callback_see_each_message():
    seen = []
    sub, _ = fake_subscriber(deserializer=lambda b: b.decode().upper(), callback=seen.append)
    sub._on_sample(FakeSample(b"hi"))
    assert seen == ["HI"] and sub.get_latest() == "HI"
    sub.deserializer = len  # reassignment takes effect at the next sample
    sub.callback = None
    sub._on_sample(FakeSample(b"four"))
    assert seen == ["HI"] and sub.get_latest() == 4


@pytest.mark.parametrize(
    "sample, error",
    [
        (FakeSample(ValueError("unreadable payload")), ValueError),
        (FakeSample(b"boom"), ZeroDivisionError),
    ],
)
def test_failed_decoding_stores_nothing_and_goes_back_to_zenoh(sample, error, logs):
    called = []

    def deserializer(data):
        if data == b"boom":
            raise ZeroDivisionError("cannot decode")
        return data

    sub, _ = fake_subscriber(deserializer=deserializer, callback=called.append)
    with pytest.raises(error):
        sub._on_sample(sample)
    assert sub.get_stats()["receive_count"] == 0 and sub.get_buffer() == [] and called == []
    assert logs.messages("error") == []
    sub._on_sample(FakeSample(b"next"))
    assert called == [b"next"]


def test_failing_callback_is_logged_per_sample_and_samples_are_kept(logs):
    def callback(message):
        raise RuntimeError(f"bad {message.decode()}")

    sub, _ = fake_subscriber(callback=callback, buffer_size=5)
    sub._on_sample(FakeSample(b"1"))
    sub.topic = "s/renamed"
    sub._on_sample(FakeSample(b"2"))
    assert logs.messages("error") == [
        "Error in subscriber callback for 's/topic': bad 1",
        "Error in subscriber callback for 's/renamed': bad 2",
    ]
    assert sub.get_buffer() == [b"1", b"2"]


def test_a_callback_reassigned_to_something_not_callable_is_logged(logs):
    sub, _ = fake_subscriber()
    sub.callback = "not callable"  # refused by the constructor, not by the field
    sub._on_sample(FakeSample(b"x"))
    assert sub.get_latest() == b"x"
    assert logs.messages("error") == [
        "Error in subscriber callback for 's/topic': 'str' object is not callable"
    ]


def test_interrupts_pass_through_the_callback_guard():
    def callback(message):
        raise KeyboardInterrupt

    sub, _ = fake_subscriber(callback=callback)
    with pytest.raises(KeyboardInterrupt):
        sub._on_sample(FakeSample(b"x"))


def test_user_code_runs_with_no_lock_held():
    # The callback, and the destructor of a message that leaves the buffer,
    # call back into the subscriber: a lock held around them would deadlock.
    results = []
    holder = {}

    class Message:
        def __init__(self, data):
            self.data = data

        def __del__(self):
            results.append(("dropped", holder["sub"].get_stats()["receive_count"]))

    def callback(message):
        sub = holder["sub"]
        results.append((sub.get_latest().data, len(sub.get_buffer()), sub.get_stats()["receive_count"]))

    sub, _ = fake_subscriber(deserializer=Message, callback=callback)
    holder["sub"] = sub

    def feed():
        for data in [b"a", b"b"]:
            sub._on_sample(FakeSample(data))
        gc.collect()

    worker = threading.Thread(target=feed, daemon=True)
    worker.start()
    worker.join(timeout=5)
    assert not worker.is_alive(), "deadlock in the sample handler"
    assert (b"a", 1, 1) in results and (b"b", 1, 2) in results
    assert ("dropped", 2) in results


def test_wait_for_message():
    sub, _ = fake_subscriber()
    sub._on_sample(FakeSample(b"before"))
    start = time.monotonic()
    assert sub.wait_for_message(timeout=0) is None
    assert sub.wait_for_message(timeout=-1) is None
    assert time.monotonic() - start < 0.05
    # a sample stored before the call does not end the wait
    assert sub.wait_for_message(timeout=0.2) is None

    timer = threading.Timer(0.1, sub._on_sample, args=(FakeSample(b"after"),))
    timer.start()
    assert sub.wait_for_message(timeout=5.0) == b"after"
    timer.join()


def test_empty_payload_under_a_decoder_returning_none_counts():
    sub, _ = fake_subscriber(deserializer=lambda data: None if not data else data)
    sub._on_sample(FakeSample(b"x"))
    sub._on_sample(FakeSample(b""))
    assert sub.get_latest() is None
    assert sub.get_stats()["receive_count"] == 2
    assert sub.get_buffer() == [None]


def test_raw_bytes_reach_a_library_subscriber(shared_session, raw_peer):
    received = []
    sub = Subscriber("cross/in", callback=received.append, deserializer=None, buffer_size=10)
    payloads = [b"", b"\x00\xff" * 3, bytes(range(256)) * 300]
    assert send_until_received(lambda: raw_peer.put("cross/in", b"probe"), lambda: received)
    for payload in payloads:
        raw_peer.put("cross/in", payload)
    # several probes may have arrived: wait for the last payload itself
    assert until(lambda: received[-1:] == payloads[-1:])
    assert received[-3:] == payloads
    sub.shutdown()


def test_standalone_registration_replacement_and_repeated_shutdown(shared_session, logs):
    first = Subscriber("s/shared", deserializer=None)
    assert "Created standalone subscriber for 's/shared'" in logs.messages("info")
    second = Subscriber("s/shared", deserializer=None)
    registry = tessmir.get_session_manager()._subscribers
    assert registry["s/shared"] is second
    second.shutdown()
    assert "s/shared" not in registry
    first.shutdown()
    with first:
        pass
    assert logs.messages("warning") == []
    with pytest.raises(zenoh.ZError, match="Undeclared"):
        first.zenoh_subscriber.undeclare()


def test_node_mode_subscriber_in_a_with_block(shared_session, raw_peer, logs):
    manager = tessmir.get_session_manager()
    with Subscriber("s/node", session=shared_session, deserializer=None) as sub:
        assert "s/node" not in manager._subscribers
        assert send_until_received(lambda: raw_peer.put("s/node", b"x"), lambda: sub.get_latest())
    raw_peer.put("s/node", b"after")
    count = sub.get_stats()["receive_count"]
    time.sleep(0.2)
    assert sub.get_stats()["receive_count"] == count
    assert sub.get_latest() == b"x"  # readers keep working after shutdown
    assert logs.messages("warning") == []
