import copy
import datetime
import pickle
import time
from collections import OrderedDict
from types import MappingProxyType

import pytest
import yaml

from kivra.configuration import Configuration, configuration
from kivra.datastructures import AttrDict
from kivra.utils.dicts import recursive_update
from kivra.utils.utils import get_time


def test_get_time_is_naive_local_time_with_seconds_differences():
    before = get_time()
    time.sleep(0.01)
    after = get_time()
    assert isinstance(before, datetime.datetime) and before.tzinfo is None
    assert 0 < (after - before).total_seconds() < 5


@pytest.mark.parametrize(
    "target, source, list_extend, expected",
    [
        ({"a": 1}, {"b": 2}, True, {"a": 1, "b": 2}),
        ({"a": 1}, {"a": 2}, True, {"a": 2}),
        ({"a": {"x": 1, "y": 1}}, {"a": {"y": 2, "z": 3}}, True, {"a": {"x": 1, "y": 2, "z": 3}}),
        ({"a": {"b": {"c": 1}}}, {"a": {"b": {"d": 2}}}, True, {"a": {"b": {"c": 1, "d": 2}}}),
        ({"a": [1]}, {"a": [2, 3]}, True, {"a": [1, 2, 3]}),
        ({"a": [1]}, {"a": [2, 3]}, False, {"a": [2, 3]}),
        ({"a": [1]}, {"a": 2}, True, {"a": 2}),
        ({"a": [1]}, {"a": (2,)}, True, {"a": (2,)}),
        ({"a": {"x": 1}}, {"a": 5}, True, {"a": 5}),
        ({"a": 5}, {"a": {"x": 1}}, True, {"a": {"x": 1}}),
        ({"a": {"l": [1]}}, {"a": {"l": [2]}}, False, {"a": {"l": [2]}}),
        ({"a": None}, {"a": None}, True, {"a": None}),
    ],
)
def test_recursive_update_table(target, source, list_extend, expected):
    result = recursive_update(target, source, list_extend=list_extend)
    assert result is target
    assert target == expected


def test_recursive_update_works_in_place():
    inner = {"x": 1}
    log = [1]
    target = {"inner": inner, "log": log}
    recursive_update(target, {"inner": {"y": 2}, "log": [2]})
    assert target["inner"] is inner and inner == {"x": 1, "y": 2}
    assert target["log"] is log and log == [1, 2]


@pytest.mark.parametrize("make", [OrderedDict, MappingProxyType, AttrDict])
def test_recursive_update_accepts_any_mapping_source(make):
    target = {"a": {"x": 1}}
    recursive_update(target, make({"a": make({"y": 2}), "b": 3}))
    assert target["a"]["x"] == 1 and target["a"]["y"] == 2 and target["b"] == 3


def test_recursive_update_too_deep_is_recursion_error():
    deep_target, deep_source = {}, {}
    t, s = deep_target, deep_source
    for _ in range(100_000):
        t["k"], s["k"] = {}, {}
        t, s = t["k"], s["k"]
    with pytest.raises(RecursionError):
        recursive_update(deep_target, deep_source)


def test_attrdict_attributes_are_items():
    d = AttrDict(a=1)
    assert d.a == 1
    d.b = 2
    assert d["b"] == 2 and dict(d) == {"a": 1, "b": 2}
    del d.a
    assert "a" not in d


def test_attrdict_missing_attribute_is_attribute_error():
    d = AttrDict()
    assert not hasattr(d, "missing")
    assert getattr(d, "missing", "default") == "default"
    with pytest.raises(AttributeError, match="missing"):
        d.missing
    with pytest.raises(AttributeError):
        del d.missing


@pytest.mark.parametrize(
    "dup",
    [copy.copy, copy.deepcopy, AttrDict.copy, lambda d: pickle.loads(pickle.dumps(d))],
)
def test_attrdict_copies_keep_type_and_items(dup):
    d = AttrDict(a=1, nested={"b": [2]})
    twin = dup(d)
    assert type(twin) is AttrDict
    assert twin == d and twin is not d
    assert twin.nested == {"b": [2]}


def test_attrdict_has_no_hidden_state():
    d = AttrDict()
    d.x = 1
    assert list(d.items()) == [("x", 1)]
    assert not hasattr(d, "__dict__")


def test_configuration_is_empty_until_loaded(tmp_path, monkeypatch):
    assert isinstance(configuration, AttrDict)
    monkeypatch.delenv("KIVRA_CONFIG", raising=False)
    cfg = Configuration()
    assert cfg.load() is None and cfg == {}
    path = tmp_path / "kivra.yaml"
    path.write_text("a: 1\nb: {c: [1, 2]}\n")
    monkeypatch.setenv("KIVRA_CONFIG", str(path))
    assert cfg.load() == str(path)
    assert cfg.a == 1 and cfg.b == {"c": [1, 2]}


@pytest.mark.parametrize(
    "text, error",
    [("- a\n- b\n", ValueError), ("!!python/object/apply:os.system ['true']\n", yaml.YAMLError)],
)
def test_configuration_refuses_non_mappings_and_code(tmp_path, text, error):
    path = tmp_path / "bad.yaml"
    path.write_text(text)
    cfg = Configuration()
    with pytest.raises(error):
        cfg.load(path)
    assert cfg == {}
