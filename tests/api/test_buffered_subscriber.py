"""BufferedSubscriber: the longer buffer, measuring and emptying it."""

import queue
import threading

import pytest

import tessmir
from tessmir.api.publisher import Publisher
from tessmir.api.subscriber import BufferedSubscriber, Subscriber

from apihelp import FakeSample, RecordingSession, send_until_received


def buffered(*args, **kwargs):
    kwargs.setdefault("deserializer", None)
    return BufferedSubscriber("b/topic", *args, session=RecordingSession(), **kwargs)


def test_default_capacity_keeps_the_last_hundred():
    sub = buffered()
    assert isinstance(sub, Subscriber) and sub.buffer_size == 100
    for i in range(150):
        sub._on_sample(FakeSample(b"%d" % i))
    assert sub.get_buffer() == [b"%d" % i for i in range(50, 150)]
    assert sub.get_buffer_size() == 100 == sub.get_stats()["buffer_size"]


def test_clear_buffer_keeps_latest_and_counts():
    sub = buffered()
    sub.clear_buffer()  # empty: nothing to do
    for data in (b"a", b"b", b"c"):
        sub._on_sample(FakeSample(data))
    before = sub.get_stats()
    sub.clear_buffer()
    assert sub.get_buffer() == [] and sub.get_buffer_size() == 0
    assert sub.get_latest() == b"c"
    assert sub.get_stats() == {**before, "buffer_size": 0}
    assert sub.buffer_size == 100
    sub._on_sample(FakeSample(b"d"))
    assert sub.get_buffer() == [b"d"]


def test_cleared_messages_die_outside_the_buffer_lock():
    sub = buffered(deserializer=lambda data: Message(sub))
    for _ in range(4):
        sub._on_sample(FakeSample(b"x"))
    Message.lock_held_at_death = []
    sub.clear_buffer()  # all but the latest message die with the buffer
    assert Message.lock_held_at_death == [False] * 3


class Message:
    lock_held_at_death = []

    def __init__(self, sub):
        self.sub = sub

    def __del__(self):
        Message.lock_held_at_death.append(self.sub._buffer_lock.locked())


def test_arguments_in_order_and_the_debug_line(logs):
    session = RecordingSession()
    seen = []
    sub = BufferedSubscriber("b/args", seen.append, session, None, None, 1000, {"x": 1})
    assert (sub.callback, sub.deserializer, sub.buffer_size) == (seen.append, None, 1000)
    assert sub.session is session
    assert logs.messages("debug")[-2:] == [
        "Created subscriber for topic 'b/args'",
        "Created buffered subscriber for 'b/args' with buffer size 1000",
    ]
    for i in range(1000):
        sub._on_sample(FakeSample(bytes([i % 256])))
    assert sub.get_buffer_size() == 1000 and len(seen) == 1000


def test_failed_base_construction_writes_no_buffered_line(logs):
    session = RecordingSession()
    session.fail_declare = RuntimeError("refused")
    with pytest.raises(RuntimeError, match="refused"):
        BufferedSubscriber("b/refused", session=session)
    assert not any("buffered" in m for m in logs.messages())


def test_standalone_over_zenoh(shared_session, raw_peer, logs):
    with BufferedSubscriber("b/live", deserializer=None) as sub:
        assert tessmir.get_session_manager()._subscribers["b/live"] is sub
        assert "Created standalone subscriber for 'b/live'" in logs.messages("info")
        assert send_until_received(lambda: raw_peer.put("b/live", b"m"), lambda: sub.get_buffer())
        count = sub.get_buffer_size()
        assert count >= 1 and sub.get_buffer() == [b"m"] * count
    assert "b/live" not in tessmir.get_active_topics()["subscribers"]


def test_a_callback_into_a_queue_takes_every_message_exactly_once(shared_session):
    # get_buffer() then clear_buffer() loses what arrives between the two; a
    # callback that puts into a queue.Queue hands each message over once,
    # while the messages still flow.
    count = 100_000
    inbox = queue.Queue()
    sub = Subscriber("b/every", callback=inbox.put)
    pub = Publisher("b/every")
    sending = threading.Thread(target=lambda: [pub.publish(n) for n in range(count)])
    sending.start()
    taken = []
    try:
        while len(taken) < count:
            taken.append(inbox.get(timeout=10.0))
    except queue.Empty:
        pass
    sending.join()
    assert len(taken) == count and taken == list(range(count)), f"{len(taken)} of {count} taken"
    assert inbox.empty()
    sub.shutdown()
    pub.shutdown()
