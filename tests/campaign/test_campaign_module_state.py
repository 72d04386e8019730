"""The campaign module keeps what its writers rely on in its one state, and
reports those references to the garbage collector through the module itself
(its m_traverse): each is a referent of the module, not only of its
namespace."""

import gc
import json

import pytest
import yaml

from kivra.reporter import campaign

HELD = {
    "JSONDumper as created": lambda: campaign.JSONDumper,
    "YAMLDumper as created": lambda: campaign.YAMLDumper,
    "ReportHeader": lambda: campaign.ReportHeader,
    "round, for float_representer": lambda: round,
    "json.dumps, recorded by the JSON writer": lambda: json.dumps,
    "yaml.dump, recorded by the YAML writer": lambda: yaml.dump,
}


@pytest.mark.parametrize("held", HELD.values(), ids=HELD.keys())
def test_the_module_reports_what_its_state_holds(held):
    assert any(r is held() for r in gc.get_referents(campaign))


def test_the_namespace_alone_does_not_account_for_them():
    # The check above would be empty if these came only by the namespace.
    namespace = vars(campaign)
    referents = gc.get_referents(campaign)
    assert any(r is namespace for r in referents)
    assert not any(r is campaign.__routes__ for r in referents)
