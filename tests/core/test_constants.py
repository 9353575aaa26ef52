"""The UNSET marker."""

import copy
import pickle

from tessmir.core import constants
from tessmir.core.constants import UNSET, _UnsetType


def test_marker_prints_and_is_false():
    assert repr(UNSET) == str(UNSET) == "<UNSET>"
    assert not UNSET
    assert (UNSET or "fallback") == "fallback"
    assert UNSET is not None and UNSET != None  # noqa: E711


def test_copies_are_the_marker_itself():
    assert copy.copy(UNSET) is UNSET
    assert copy.deepcopy(UNSET) is UNSET
    assert UNSET.__deepcopy__({"anything": 1}) is UNSET
    assert copy.deepcopy({"codec": [UNSET]})["codec"][0] is UNSET


def test_new_instances_are_distinct():
    other = _UnsetType()
    assert other is not UNSET and other != UNSET
    restored = pickle.loads(pickle.dumps(UNSET))
    assert isinstance(restored, _UnsetType) and restored is not UNSET
    assert hash(UNSET) == object.__hash__(UNSET)


def test_module_surface():
    assert constants.__all__ == ["UNSET"]
    namespace = {}
    exec("from tessmir.core.constants import *", namespace)
    assert set(namespace) - {"__builtins__"} == {"UNSET"}
    assert _UnsetType.__bases__ == (object,)
    assert constants.__annotations__["UNSET"] is constants.Any
