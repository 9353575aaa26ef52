"""Environment variables: names, defaults, readers (read afresh at every call)."""

import pytest

from tessmir.core import env_vars

VARS = ["TESSMIR_ZENOH_CONFIG", "ZENOH_CONFIG", "ZENOH_MODE", "ZENOH_ROUTER", "LOGURU_LEVEL"]


@pytest.fixture
def env(monkeypatch):
    for name in VARS:
        monkeypatch.delenv(name, raising=False)

    def set_env(**values):
        for name, value in values.items():
            monkeypatch.setenv(name, value)

    return set_env


def test_names_and_defaults():
    assert [getattr(env_vars, n) for n in VARS] == VARS
    assert list(env_vars.DEFAULTS.items()) == [
        ("ZENOH_MODE", "peer"),
        ("ZENOH_ROUTER", "tcp/localhost:7447"),
        ("LOGURU_LEVEL", "INFO"),
    ]
    assert (env_vars.ZenohMode.PEER, env_vars.ZenohMode.CLIENT, env_vars.ZenohMode.ROUTER) == (
        "peer",
        "client",
        "router",
    )
    assert env_vars.LogLevel.WARNING == "WARNING"
    assert not hasattr(env_vars, "__all__")


@pytest.mark.parametrize(
    "values, expected",
    [
        ({}, None),
        ({"TESSMIR_ZENOH_CONFIG": ""}, None),
        ({"ZENOH_CONFIG": ""}, ""),
        ({"ZENOH_CONFIG": "/b.json"}, "/b.json"),
        ({"TESSMIR_ZENOH_CONFIG": "", "ZENOH_CONFIG": "/b.json"}, "/b.json"),
        ({"TESSMIR_ZENOH_CONFIG": "/a.yaml", "ZENOH_CONFIG": "/b.json"}, "/a.yaml"),
    ],
)
def test_default_zenoh_config_path(env, values, expected):
    env(**values)
    assert env_vars.get_default_zenoh_config_path() == expected


@pytest.mark.parametrize(
    "values, mode, router, level",
    [
        ({}, "peer", "tcp/localhost:7447", "INFO"),
        ({"ZENOH_MODE": "", "ZENOH_ROUTER": "", "LOGURU_LEVEL": ""}, "", "", ""),
        ({"ZENOH_MODE": "CLIENT", "ZENOH_ROUTER": "tcp/10.0.0.1:1", "LOGURU_LEVEL": "x"},
         "CLIENT", "tcp/10.0.0.1:1", "x"),
    ],
)
def test_readers_return_values_as_written(env, values, mode, router, level):
    env(**values)
    assert env_vars.get_zenoh_mode() == mode
    assert env_vars.get_zenoh_router() == router
    assert env_vars.get_log_level() == level


def test_get_env_var_defaults(env):
    assert env_vars.get_env_var("ZENOH_MODE") == "peer"
    assert env_vars.get_env_var("ZENOH_MODE", "client") == "client"
    assert env_vars.get_env_var("ZENOH_MODE", "") == ""
    assert env_vars.get_env_var("TESSMIR_ZENOH_CONFIG") is None
    assert env_vars.get_env_var("NOT_A_TESSMIR_VARIABLE") is None
    # a variable set after import is seen by the next call
    env(ZENOH_MODE="router")
    assert env_vars.get_env_var("ZENOH_MODE") == "router"


def test_defaults_table_is_read_at_call_time(env, monkeypatch):
    monkeypatch.setitem(env_vars.DEFAULTS, "ZENOH_MODE", "client")
    assert env_vars.get_zenoh_mode() == "peer"  # explicit default wins
    assert env_vars.get_env_var("ZENOH_MODE") == "client"


def test_non_text_names_fail_with_type_error(env):
    with pytest.raises(TypeError):
        env_vars.get_env_var(42, "x")
    with pytest.raises(TypeError):
        env_vars.get_env_var(["unhashable"])
