"""Help texts of the topic managers: summary lines, and the descriptions of
their arguments and results."""

import re

import pytest

from tessmir.patterns.manager import PublisherManager, SubscriberManager

TOPIC = "Topic name."
TOPICS = "List of topic names or TopicConfig objects."
MESSAGE = "Message to publish."
ENTRY_EXIT = {
    "__enter__": ("Context manager entry.", {}, None),
    "__exit__": ("Context manager exit.", {}, None),
}

PUBLISHER_MANAGER = {
    "__init__": ("Initialize publisher manager.", {"config": "Optional Zenoh configuration."}, None),
    "add": (
        "Add a new publisher.",
        {
            "topic": TOPIC,
            "serializer": "Custom serialization, None to disable, or UNSET for auto.",
            "qos": "Quality of service settings.",
        },
        "Created publisher.",
    ),
    "add_many": ("Add multiple publishers at once.", {"topics": TOPICS}, None),
    "remove": ("Remove a publisher.", {"topic": TOPIC}, None),
    "get": ("Get a publisher by topic.", {"topic": TOPIC}, "Publisher if exists, None otherwise."),
    "publish": (
        "Publish to a specific topic.",
        {"topic": TOPIC, "message": MESSAGE},
        "True if published, False if publisher doesn't exist.",
    ),
    "publish_all": ("Publish same message to all topics.", {"message": MESSAGE}, None),
    "get_topics": ("Get list of all topics.", {}, None),
    "get_stats": ("Get statistics for all publishers.", {}, None),
    "shutdown": ("Shutdown all publishers.", {}, None),
    **ENTRY_EXIT,
}

SUBSCRIBER_MANAGER = {
    "__init__": ("Initialize subscriber manager.", {"config": "Optional Zenoh configuration."}, None),
    "add": (
        "Add a new subscriber.",
        {
            "topic": TOPIC,
            "callback": "Optional callback function.",
            "deserializer": "Custom deserialization, None to disable, or UNSET for auto.",
            "buffer_size": "Number of messages to buffer.",
        },
        "Created subscriber.",
    ),
    "add_many": ("Add multiple subscribers at once.", {"topics": TOPICS}, None),
    "remove": ("Remove a subscriber.", {"topic": TOPIC}, None),
    "get": ("Get a subscriber by topic.", {"topic": TOPIC}, "Subscriber if exists, None otherwise."),
    "get_latest": ("Get latest message from a topic.", {"topic": TOPIC}, "Latest message or None."),
    "get_all_latest": (
        "Get latest messages from all topics.",
        {},
        "Dictionary mapping topics to latest messages.",
    ),
    "wait_for_message": (
        "Wait for a message on a specific topic.",
        {"topic": TOPIC, "timeout": "Maximum wait time."},
        "Received message or None.",
    ),
    "get_topics": ("Get list of all topics.", {}, None),
    "get_stats": ("Get statistics for all subscribers.", {}, None),
    "shutdown": ("Shutdown all subscribers.", {}, None),
    **ENTRY_EXIT,
}


def parse(doc):
    """(summary, {argument: description}, result description) of a help text
    laid out as summary, "Args:" and "Returns:" sections."""
    sections = doc.split("\n\n")
    if re.fullmatch(r"\w+\(.*\) -> .+", sections[0]):
        sections = sections[1:]  # the signature line that native functions carry
    summary, args, returns = sections[0], {}, None
    for section in sections[1:]:
        head, *lines = section.split("\n")
        if head == "Args:":
            args = dict(line.strip().split(": ", 1) for line in lines)
        elif head == "Returns:":
            returns = " ".join(line.strip() for line in lines)
    return summary, args, returns


@pytest.mark.parametrize(
    "cls, doc, table",
    [
        (PublisherManager, "Manager for multiple publishers.", PUBLISHER_MANAGER),
        (SubscriberManager, "Manager for multiple subscribers.", SUBSCRIBER_MANAGER),
    ],
)
def test_help_texts(cls, doc, table):
    assert cls.__doc__ == doc
    assert {name: parse(getattr(cls, name).__doc__) for name in table} == table
