"""Log records name the library's module and the operation that logged;
disabling the package silences them, from import to exit."""

import tessmir
from loguru import logger
from tessmir.api.publisher import Publisher
from tessmir.api.subscriber import Subscriber

from children import PRELUDE, run_python


def test_records_name_module_operation_and_source_line(logs, shared_session):
    pub = Publisher("records/a")
    sub = Subscriber("records/a", session=shared_session)
    pub.shutdown()
    sub.shutdown()

    by_message = {r["message"]: r for r in logs.records}
    created = by_message["Created standalone publisher for 'records/a'"]
    assert created["name"] == "tessmir.api.publisher"
    assert created["function"] == "__init__"
    assert created["module"] == "publisher"
    assert created["file"].name == "publisher.cpp"
    assert created["line"] > 2

    registered = by_message["Registered publisher for 'records/a'"]
    assert (registered["name"], registered["function"]) == (
        "tessmir.core.session",
        "register_publisher",
    )
    assert by_message["Created subscriber for topic 'records/a'"]["name"] == (
        "tessmir.api.subscriber"
    )


def test_one_call_site_logs_the_same_record_shape_each_time(logs):
    manager = tessmir.get_session_manager()
    manager.register_service("records/s", object())
    manager.register_service("records/s", object())
    manager.unregister_service("records/s")
    lines = [(r["function"], r["line"]) for r in logs.records]
    assert len(lines) == 2 and lines[0] == lines[1]


def test_disabling_the_package_silences_every_module(logs, shared_session):
    logs.clear()
    logger.disable("tessmir")
    try:
        Publisher("records/quiet").shutdown()
        written = list(logs.records)
    finally:
        logger.enable("tessmir")
    assert written == []


def test_logging_can_be_disabled_for_the_library():
    out = run_python(
        """
        logger.disable("tessmir")
        print("--- disabled")
        tessmir.get_session(LOOPBACK)
        """,
        prelude=PRELUDE,
        timeout=20,
    )
    assert out.returncode == 0, out.stderr
    before, after = out.stdout.split("--- disabled", 1)
    assert "|tessmir.core.session|SessionManager initialized" in before
    assert "tessmir" not in after
