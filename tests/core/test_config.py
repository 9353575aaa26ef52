"""ZenohConfig: a data class turning a file plus extra keys into Zenoh's dictionary."""

import dataclasses
import json
import sys
from pathlib import Path, PurePosixPath

import pytest

from tessmir.core.config import ZenohConfig

from pathhelp import FsPath


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_is_a_real_dataclass():
    fields = dataclasses.fields(ZenohConfig)
    assert [f.name for f in fields] == ["config_file", "extra_config"]
    a, b = ZenohConfig(), ZenohConfig()
    assert a == b and a.extra_config is not b.extra_config
    assert repr(a) == "ZenohConfig(config_file=None, extra_config={})"
    c = dataclasses.replace(a, config_file=Path("x.yaml"))
    assert c.config_file == Path("x.yaml") and c != a
    assert ZenohConfig("f", {"k": 1}) == ZenohConfig(config_file="f", extra_config={"k": 1})
    with pytest.raises(TypeError):
        hash(a)
    assert a.to_zenoh_config() == {}


def test_default_records():
    peer = ZenohConfig.default_peer()
    assert peer.config_file is None
    assert peer.to_zenoh_config() == {"mode": "peer", "scouting": {"multicast": {"enabled": True}}}
    assert list(peer.extra_config) == ["mode", "scouting"]
    client = ZenohConfig.default_client("tcp/10.1.2.3:7447")
    assert client.to_zenoh_config() == {
        "mode": "client",
        "connect": {"endpoints": ["tcp/10.1.2.3:7447"]},
        "scouting": {"multicast": {"enabled": False}},
    }
    assert list(client.extra_config) == ["mode", "connect", "scouting"]
    assert ZenohConfig.default_client().extra_config["connect"]["endpoints"] == [
        "tcp/localhost:7447"
    ]
    # every call builds new nested dictionaries
    assert ZenohConfig.default_peer().extra_config["scouting"] is not peer.extra_config["scouting"]


def test_from_file_keeps_keywords_in_order():
    class Sub(ZenohConfig):
        pass

    record = Sub.from_file(Path("z.json5"), mode="client", b=2)
    assert type(record) is Sub
    assert record.config_file == Path("z.json5")
    assert list(record.extra_config.items()) == [("mode", "client"), ("b", 2)]
    assert ZenohConfig.from_file("raw text").extra_config == {}


@pytest.mark.parametrize("name", ["c.json", "c.json5"])
def test_json_file_with_extra_keys_laid_over(tmp_path, name):
    path = write(
        tmp_path,
        name,
        json.dumps({"mode": "peer", "scouting": {"multicast": {"enabled": True}, "delay": 5}}),
    )
    record = ZenohConfig.from_file(path, mode="client", scouting={"gossip": {"enabled": False}})
    assert record.to_zenoh_config() == {"mode": "client", "scouting": {"gossip": {"enabled": False}}}


@pytest.mark.parametrize("name", ["c.yaml", "c.yml", "c.JSON", "config"])
def test_other_suffixes_are_yaml(tmp_path, name):
    path = write(tmp_path, name, "mode: router\nlisten:\n  endpoints: [tcp/127.0.0.1:1]\n")
    assert ZenohConfig(path).to_zenoh_config() == {
        "mode": "router",
        "listen": {"endpoints": ["tcp/127.0.0.1:1"]},
    }


def test_json5_syntax_is_not_accepted(tmp_path):
    path = write(tmp_path, "c.json5", '{"mode": "peer", // comment\n}')
    with pytest.raises(json.JSONDecodeError):
        ZenohConfig(path).to_zenoh_config()


@pytest.mark.parametrize(
    "name, text, error",
    [
        ("empty.yaml", "", AttributeError),
        ("list.yaml", "- a\n- b\n", AttributeError),
        ("list.json", "[1, 2]", AttributeError),
        ("bad.yaml", "a: [unclosed\n", Exception),
    ],
)
def test_bad_files(tmp_path, name, text, error):
    with pytest.raises(error):
        ZenohConfig(write(tmp_path, name, text)).to_zenoh_config()


def test_missing_or_empty_file_gives_extra_keys(tmp_path):
    assert ZenohConfig(tmp_path / "missing.yaml", {"a": 1}).to_zenoh_config() == {"a": 1}
    assert ZenohConfig("", {"a": 1}).to_zenoh_config() == {"a": 1}
    assert ZenohConfig("some/path.json", {"a": 1}).to_zenoh_config() == {"a": 1}


@pytest.mark.parametrize(
    "given",
    [
        lambda path: "robot.yaml",  # relative text, as users write it
        lambda path: str(path),
        lambda path: FsPath(str(path)),
        lambda path: FsPath(bytes(path)),
        lambda path: PurePosixPath(path),
    ],
    ids=["relative-text", "text", "pathlike", "bytes-pathlike", "pure-path"],
)
def test_text_and_pathlike_are_paths(tmp_path, monkeypatch, given):
    monkeypatch.chdir(tmp_path)
    path = write(tmp_path, "robot.yaml", "mode: client\nscouting: {}\n")
    config_file = given(path)
    for record in (ZenohConfig(config_file), ZenohConfig.from_file(config_file, mode="peer")):
        assert record.config_file is config_file  # stored as given
        expected = {"mode": "client", "scouting": {}} | record.extra_config
        assert record.to_zenoh_config() == expected


def test_yaml_without_pyyaml(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "yaml", None)  # makes `import yaml` fail
    path = write(tmp_path, "c.yaml", "mode: peer\n")
    with pytest.raises(ImportError, match="^PyYAML required for YAML config files$") as info:
        ZenohConfig(path).to_zenoh_config()
    assert isinstance(info.value.__context__, ImportError)
    # JSON files do not need it
    assert ZenohConfig(write(tmp_path, "c.json", "{}")).to_zenoh_config() == {}


def test_file_read_at_every_call(tmp_path):
    path = write(tmp_path, "c.json", '{"mode": "peer"}')
    record = ZenohConfig(path)
    assert record.to_zenoh_config() == {"mode": "peer"}
    path.write_text('{"mode": "client"}')
    assert record.to_zenoh_config() == {"mode": "client"}


def test_result_shares_nested_values_only():
    nested = {"enabled": True}
    record = ZenohConfig(extra_config={"scouting": nested, "mode": "peer"})
    result = record.to_zenoh_config()
    result["scouting"]["enabled"] = False
    assert nested["enabled"] is False
    result["mode"] = "client"
    assert record.extra_config["mode"] == "peer"
