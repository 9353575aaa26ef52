"""TopicConfig and ServiceConfig as data classes, and what loading the
managers' module binds."""

import copy
import dataclasses
from typing import Any, Callable, Dict, Optional

import pytest
from loguru import logger

import tessmir.api.publisher
import tessmir.api.service
import tessmir.api.subscriber
import tessmir.core.config
import tessmir.core.constants
from tessmir import UNSET
from tessmir.patterns import manager as manager_module
from tessmir.patterns.manager import ServiceConfig, TopicConfig

TOPIC_FIELDS = [
    ("topic", str, dataclasses.MISSING),
    ("callback", Optional[Callable], None),
    ("serializer", Any, UNSET),
    ("deserializer", Any, UNSET),
    ("buffer_size", int, 1),
    ("qos", Dict[str, Any], dataclasses.MISSING),  # a factory, see below
    ("enabled", bool, True),
]

SERVICE_FIELDS = [
    ("name", str, dataclasses.MISSING),
    ("handler", Optional[Callable], None),
    ("request_serializer", Any, UNSET),
    ("request_deserializer", Any, UNSET),
    ("response_serializer", Any, UNSET),
    ("response_deserializer", Any, UNSET),
    ("timeout", float, 5.0),
    ("enabled", bool, True),
]


@pytest.mark.parametrize(
    "record, table, doc",
    [
        (TopicConfig, TOPIC_FIELDS, "Configuration for a topic."),
        (ServiceConfig, SERVICE_FIELDS, "Configuration for a service."),
    ],
)
def test_declared_fields(record, table, doc):
    assert dataclasses.is_dataclass(record) and record.__bases__ == (object,)
    assert record.__doc__ == doc
    assert record.__module__ == "tessmir.patterns.manager"
    assert record.__annotations__ == {name: annotation for name, annotation, _ in table}
    fields = dataclasses.fields(record)
    assert [(f.name, f.type, f.default) for f in fields] == table
    for f, (_, _, default) in zip(fields, table):
        if type(default) in (int, float):
            assert type(f.default) is type(default)
        else:
            assert f.default is default  # the very marker, None and True
    if record is TopicConfig:
        assert fields[5].default_factory is dict


def test_defaults_of_records_built_from_a_name():
    topic = TopicConfig("t")
    assert dataclasses.astuple(topic) == ("t", None, UNSET, UNSET, 1, {}, True)
    assert topic.serializer is UNSET and topic.deserializer is UNSET
    service = ServiceConfig("s")
    assert dataclasses.astuple(service) == ("s", None, UNSET, UNSET, UNSET, UNSET, 5.0, True)
    assert all(
        getattr(service, f) is UNSET
        for f in ("request_serializer", "request_deserializer", "response_serializer", "response_deserializer")
    )


def test_each_record_gets_a_qos_of_its_own_and_a_given_one_is_kept():
    first, second = TopicConfig("a"), TopicConfig("b")
    first.qos["priority"] = "data_high"
    assert second.qos == {} and first.qos is not second.qos
    given = {"reliability": "reliable"}
    assert TopicConfig("c", qos=given).qos is given
    assert TopicConfig("d", qos=None).qos is None


def test_construction_by_position_and_keyword_stores_values_unchanged():
    record = TopicConfig("t", print, None, bytes, "ten", [("k", 1)], 0)
    assert dataclasses.astuple(record) == ("t", print, None, bytes, "ten", [("k", 1)], 0)
    assert ServiceConfig(name="s", timeout="soon").timeout == "soon"
    record.topic = "renamed"
    record.enabled = False
    assert (record.topic, record.enabled) == ("renamed", False)


@pytest.mark.parametrize(
    "build",
    [
        lambda: TopicConfig(),
        lambda: ServiceConfig(),
        lambda: TopicConfig(*range(8)),
        lambda: ServiceConfig(*range(9)),
        lambda: TopicConfig("t", colour="red"),
    ],
)
def test_bad_construction_is_an_argument_error(build):
    with pytest.raises(TypeError):
        build()


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (TopicConfig("t"), TopicConfig("t"), True),
        (TopicConfig("t", qos={"a": 1}), TopicConfig("t", qos={"a": 1}), True),
        (TopicConfig("t"), TopicConfig("t", buffer_size=2), False),
        (TopicConfig("t"), TopicConfig("t", serializer=None), False),
        (ServiceConfig("s"), ServiceConfig("s"), True),
        (ServiceConfig("s"), ServiceConfig("s", timeout=1.0), False),
        (TopicConfig("x"), ServiceConfig("x"), False),
        (TopicConfig("t"), ("t", None, UNSET, UNSET, 1, {}, True), False),
        (ServiceConfig("s"), dataclasses.asdict(ServiceConfig("s")), False),
    ],
)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is not equal


def test_a_derived_record_is_not_equal_to_its_base():
    class Derived(TopicConfig):
        pass

    assert TopicConfig("t") != Derived("t")


@pytest.mark.parametrize("record", [TopicConfig("t"), ServiceConfig("s")])
def test_records_are_unhashable_and_unordered(record):
    with pytest.raises(TypeError, match="unhashable type"):
        {record}
    with pytest.raises(TypeError, match="unhashable type"):
        {record: 1}
    with pytest.raises(TypeError):
        record < record


def test_text_form():
    assert repr(TopicConfig("cam/image")) == (
        "TopicConfig(topic='cam/image', callback=None, serializer=<UNSET>, "
        "deserializer=<UNSET>, buffer_size=1, qos={}, enabled=True)"
    )
    assert repr(ServiceConfig("svc", timeout=2.5, enabled=False)) == (
        "ServiceConfig(name='svc', handler=None, request_serializer=<UNSET>, "
        "request_deserializer=<UNSET>, response_serializer=<UNSET>, "
        "response_deserializer=<UNSET>, timeout=2.5, enabled=False)"
    )


def test_standard_record_functions():
    record = TopicConfig("t", qos={"priority": "data"})
    assert list(dataclasses.asdict(record)) == [f[0] for f in TOPIC_FIELDS]
    changed = dataclasses.replace(record, buffer_size=5)
    assert changed.buffer_size == 5 and changed.topic == "t" and type(changed) is TopicConfig
    assert changed.qos is record.qos  # replace copies fields, not their values
    assert copy.deepcopy(record) == record
    assert copy.deepcopy(record).serializer is UNSET


def test_module_binds_its_names_in_order():
    names = [n for n in vars(manager_module) if not n.startswith("__")]
    own = ["TopicConfig", "ServiceConfig", "PublisherManager", "SubscriberManager",
           "ServiceManager", "CommunicationManager"]
    imported = ["Publisher", "Subscriber", "Service", "ServiceClient", "ZenohConfig", "UNSET", "logger"]
    assert [n for n in names if n in imported] == imported
    assert names[-len(own):] == own
    assert names.index("logger") < names.index("TopicConfig")
    assert manager_module.Publisher is tessmir.api.publisher.Publisher
    assert manager_module.Subscriber is tessmir.api.subscriber.Subscriber
    assert manager_module.Service is tessmir.api.service.Service
    assert manager_module.ServiceClient is tessmir.api.service.ServiceClient
    assert manager_module.ZenohConfig is tessmir.core.config.ZenohConfig
    assert manager_module.UNSET is tessmir.core.constants.UNSET
    assert manager_module.logger is logger
    assert manager_module.__doc__ == (
        "Manager classes for handling multiple publishers, subscribers, and services."
    )
    assert not hasattr(manager_module, "__all__")
    for name in own:
        cls = getattr(manager_module, name)
        assert cls.__module__ == "tessmir.patterns.manager" and cls.__qualname__ == name
