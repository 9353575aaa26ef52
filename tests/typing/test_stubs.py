"""The type stubs installed beside the extension, as editors and type checkers
see them after `pip install .`.

The checkers run as subprocesses on the installed package, each with a time
limit: stubtest compares the stubs with the extension, mypy --strict and
pyright check the examples, the README's snippets, a file of usages they must
accept and a file of deliberate mistakes against them.
"""

import ast
import importlib
import importlib.util
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import zenoh

import tessmir

from readme import python_snippets
from waiting import send_until_received

HERE = Path(__file__).parent
ROOT = HERE.parents[1]
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))
MISTAKES = HERE / "checked" / "mistakes.py"
ACCEPTED = HERE / "checked" / "accepted.py"
EXTENSION = Path(tessmir.__file__)
STUBS = EXTENSION.with_name("tessmir")
MYPY_CACHE = ROOT / "build" / "mypy-cache"
CHECK_TIMEOUT = 300

# zenoh's own stubs leave a few methods unannotated (Session.close).
MYPY_STRICT = ["--strict", "--untyped-calls-exclude=zenoh", "--cache-dir", str(MYPY_CACHE)]


def run(args, cwd):
    # The library's log lines at exit would only clutter a failure's output.
    environment = {**os.environ, "LOGURU_LEVEL": "WARNING"}
    return subprocess.run(
        args, cwd=cwd, env=environment, capture_output=True, text=True, timeout=CHECK_TIMEOUT
    )


def stub_modules():
    """Dotted names of the modules the installed stubs describe."""
    names = []
    for path in STUBS.rglob("*.pyi"):
        parts = path.relative_to(STUBS).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        names.append(".".join(("tessmir", *parts)))
    return sorted(names)


def extension_modules():
    """Dotted names of the modules the extension serves (importing the package
    front loads every one of them)."""
    return sorted(name for name in sys.modules if name.split(".")[0] == "tessmir")


@pytest.fixture
def readme_snippets(tmp_path):
    paths = []
    for index, code in enumerate(python_snippets()):
        path = tmp_path / f"readme_snippet_{index}.py"
        path.write_text(code)
        paths.append(path)
    assert len(paths) >= 5
    return paths


def test_every_module_has_its_stub_and_the_package_is_marked_typed():
    assert (STUBS / "py.typed").is_file()
    assert stub_modules() == extension_modules()


def test_the_stub_folder_leaves_imports_to_the_extension(tmp_path):
    # A fresh interpreter, whose first import is a submodule: the import
    # system must still take `tessmir` from the extension file, not from the
    # folder of stubs beside it, and the extension serve every submodule.
    code = (
        "import importlib, json, sys\n"
        "modules = [importlib.import_module(name) for name in sys.argv[1:]]\n"
        "import tessmir\n"
        "print(json.dumps([tessmir.__file__, *(m.__spec__.origin for m in modules)]))\n"
    )
    names = ["tessmir.core.session", *stub_modules()]
    out = run([sys.executable, "-c", code, *names], cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    package_file, *origins = json.loads(out.stdout)
    assert package_file == str(EXTENSION)
    assert origins == [str(EXTENSION)] * len(names)


def test_stubs_match_the_extension(tmp_path):
    # inspect, and so stubtest, takes the extension's functions for what they
    # are (routines with their own signatures): stubtest runs unchanged.
    out = run(
        [
            sys.executable,
            "-m",
            "mypy.stubtest",
            "tessmir",
            "--allowlist",
            str(HERE / "stubtest_allowlist.txt"),
        ],
        cwd=tmp_path,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert f"Success: no issues found in {len(stub_modules())} modules" in out.stdout


def test_examples_snippets_and_accepted_usages_pass_mypy_strict(tmp_path, readme_snippets):
    files = [*EXAMPLES, *readme_snippets, ACCEPTED]
    out = run([sys.executable, "-m", "mypy", *MYPY_STRICT, *map(str, files)], cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def test_mypy_rejects_each_deliberate_mistake(tmp_path):
    # --strict reports an ignore comment that has nothing to ignore, and an
    # error whose code differs from the one the comment names.
    out = run([sys.executable, "-m", "mypy", *MYPY_STRICT, str(MISTAKES)], cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def test_pyright_resolves_the_stubs_and_rejects_each_mistake(tmp_path, readme_snippets):
    # pyright honours "# type: ignore" whatever code it names, so on the
    # mistakes it checks only that each line has an error; its strict mode
    # also asks for annotations that the README's snippets do not write.
    config = tmp_path / "pyrightconfig.json"
    config.write_text(
        json.dumps(
            {
                "pythonVersion": "3.13",
                "reportMissingModuleSource": "error",
                "reportUnnecessaryTypeIgnoreComment": "error",
            }
        )
    )
    files = [str(path) for path in (*EXAMPLES, *readme_snippets, ACCEPTED, MISTAKES)]
    out = run(
        [sys.executable, "-m", "pyright", "--outputjson", "--pythonpath", sys.executable]
        + ["-p", str(config), *files],
        cwd=tmp_path,
    )
    report = json.loads(out.stdout)
    assert report["generalDiagnostics"] == [], out.stdout
    assert report["summary"]["filesAnalyzed"] == len(files)
    assert out.returncode == 0, out.stderr


@pytest.fixture
def accepted():
    found = importlib.util.spec_from_file_location("accepted_usages", ACCEPTED)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_accepted_usages_work(tmp_path, accepted):
    # What the checkers accept must work: every way of naming the file reads it.
    connect = {"endpoints": ["tcp/127.0.0.1:7447"]}
    config_file = tmp_path / "zenoh.json"
    config_file.write_text(json.dumps({"connect": connect}))
    configurations = accepted.configurations(config_file)
    read = {name: c.to_zenoh_config().get("connect") for name, c in configurations.items()}
    assert read == dict.fromkeys(configurations, connect)
    assert configurations["from_file text"].extra_config == {"mode": "peer"}
    assert [config.to_zenoh_config() for config in accepted.without_file()] == [{}, {}, {}]


def same(sent, decoded):
    """Equal values, arrays compared element by element wherever they sit."""
    if isinstance(sent, dict):
        return sent.keys() == decoded.keys() and all(same(sent[k], decoded[k]) for k in sent)
    if isinstance(sent, tuple):
        return len(sent) == len(decoded) and all(map(same, sent, decoded))
    if isinstance(sent, np.ndarray) or isinstance(decoded, np.ndarray):
        return np.array_equal(sent, decoded)
    return type(sent) is type(decoded) and sent == decoded


def test_every_decoder_reads_a_bytearray(accepted):
    round_trips = accepted.bytearray_round_trips()
    differ = {name: pair for name, pair in round_trips.items() if not same(*pair)}
    assert differ == {}


def test_a_bytearray_is_published_as_it_stands(shared_session, accepted):
    from tessmir import Publisher, Subscriber

    received = []
    with Subscriber("typing/raw", received.append, session=shared_session, deserializer=None):
        with Publisher("typing/raw", session=shared_session) as publisher:
            assert send_until_received(
                lambda: accepted.publish_bytearray(publisher, b"\x00raw"), lambda: received
            )
    assert received[0] == b"\x00raw"


def test_a_topic_takes_any_mapping_as_its_qos(shared_session, accepted):
    from tessmir import PublisherManager

    record = accepted.topic_with_read_only_qos()
    with PublisherManager() as publishers:
        publishers.add_many([record])
        declared = publishers.get(record.topic).zenoh_publisher
        assert declared.reliability == zenoh.Reliability.RELIABLE


def test_numpy_numbers_work_where_the_stubs_take_them(shared_session, accepted):
    assert accepted.numpy_numbers(shared_session) == [None, None, False, None, None, None, None, None]


def test_numpy_numbers_pace_where_the_stubs_take_them(accepted):
    assert accepted.paced_by_numpy_numbers() == [True, True, False]


def declared_attributes(stub_file, class_name):
    tree = ast.parse((STUBS / stub_file).read_text())
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == class_name]
    return [n.target.id for n in cls.body if isinstance(n, ast.AnnAssign)]


def test_declared_attributes_exist_on_live_objects(shared_session):
    # stubtest looks at classes, not at instances: the attributes the stubs
    # declare are looked for on objects of each class.
    from tessmir import CommunicationManager, Node, Publisher, RateLimiter, Service
    from tessmir import ServiceClient, Subscriber
    from tessmir.utils import PeriodicExecutor

    objects = [
        ("api/publisher.pyi", Publisher("typing/attributes", session=shared_session)),
        ("api/subscriber.pyi", Subscriber("typing/attributes", session=shared_session)),
        ("api/service.pyi", Service("typing/attributes", print, session=shared_session)),
        ("api/service.pyi", ServiceClient("typing/attributes", session=shared_session)),
        ("patterns/node.pyi", Node("typing")),
        ("patterns/manager.pyi", CommunicationManager()),
        ("utils/rate_limiter.pyi", RateLimiter(10.0)),
        ("utils/rate_limiter.pyi", PeriodicExecutor(print, 10.0)),
    ]
    missing = {}
    for stub_file, obj in objects:
        names = declared_attributes(stub_file, type(obj).__name__)
        absent = [name for name in names if not hasattr(obj, name)]
        if absent:
            missing[type(obj).__name__] = absent
        getattr(obj, "shutdown", lambda: None)()
    assert missing == {}


# The message modules are made by protobuf's C runtime, which stubtest cannot
# look into: their stubs are checked against the messages' descriptors.

PB2_MODULES = ["image_pb2", "imu_pb2", "lidar2d_pb2"]


def literal_texts(node):
    return {n.value for n in ast.walk(node) if isinstance(n, ast.Constant) and isinstance(n.value, str)}


def stub_messages(module_name):
    """What a message module's stub declares of each message class: its
    attributes and properties in order, its constructor's keywords, its nested
    enumerations, and the names its HasField, ClearField and WhichOneof accept."""
    source = (STUBS / "serialization" / "protobuf" / f"{module_name}.pyi").read_text()
    messages = {}
    for cls in ast.parse(source).body:
        if not isinstance(cls, ast.ClassDef):
            continue
        stub = messages[cls.name] = {"names": [], "init": None, "enums": set(), "accepts": {}}
        for item in cls.body:
            if isinstance(item, ast.AnnAssign) and item.target.id != "DESCRIPTOR":
                stub["names"].append(item.target.id)
            elif isinstance(item, ast.ClassDef) and not item.name.startswith("_"):
                stub["enums"].add(item.name)
            elif isinstance(item, ast.FunctionDef) and item.name == "__init__":
                stub["init"] = [arg.arg for arg in item.args.kwonlyargs]
            elif isinstance(item, ast.FunctionDef) and item.decorator_list and getattr(
                item.decorator_list[0], "id", None
            ) == "property":
                stub["names"].append(item.name)
            elif isinstance(item, ast.FunctionDef):
                accepted = literal_texts(item.args.args[1].annotation)
                stub["accepts"].setdefault(item.name, set()).update(accepted)
    return messages


@pytest.mark.parametrize("module_name", PB2_MODULES)
def test_message_stubs_match_the_descriptors(module_name):
    module = importlib.import_module(f"tessmir.serialization.protobuf.{module_name}")
    stubs = stub_messages(module_name)
    descriptors = module.DESCRIPTOR.message_types_by_name
    assert set(stubs) == set(descriptors)
    for name, descriptor in descriptors.items():
        stub, message = stubs[name], getattr(module, name)
        fields = [field.name for field in descriptor.fields]
        numbers = {field.name.upper() + "_FIELD_NUMBER": field.number for field in descriptor.fields}
        enum_values = {value.name for enum in descriptor.enum_types for value in enum.values}
        oneofs = {oneof.name for oneof in descriptor.oneofs}
        present = {field.name for field in descriptor.fields if field.has_presence}

        assert [n for n in stub["names"] if n not in numbers and n not in enum_values] == fields
        assert stub["init"] == fields
        assert {n for n in stub["names"] if n in numbers} == set(numbers)
        assert {n: getattr(message, n) for n in numbers} == numbers
        assert stub["enums"] == set(descriptor.enum_types_by_name)
        assert {n for n in stub["names"] if n in enum_values} == enum_values
        assert stub["accepts"].get("HasField", set()) == present | oneofs
        assert stub["accepts"]["ClearField"] == set(fields) | oneofs
        assert stub["accepts"].get("WhichOneof", set()) == oneofs
