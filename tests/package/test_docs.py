"""Every public name of the four modules has a docstring and a signature
that help() and inspect.signature can read."""

import inspect
import logging
import pydoc
import re

import pytest

from kivra.reporter import campaign, chronicle, commands, linktune

MODULES = [campaign, chronicle, commands, linktune]

# Classes whose docstring the interface fixes: none for the encoders, the
# subcommand's own text for ValidateResultsFile.
FIXED_CLASS_DOCS = {
    campaign.JSONDumper: None,
    campaign.YAMLDumper: None,
    commands.ValidateResultsFile: "\n    Validates that a results file is loadable\n    ",
}


def own_names(module):
    """(name, object) of what the module itself defines: not the modules and
    framework names it imports."""
    for name, value in vars(module).items():
        if name.startswith("__") or inspect.ismodule(value):
            continue
        home = getattr(value, "__module__", module.__name__)
        if (inspect.isclass(value) or callable(value)) and home != module.__name__:
            continue
        if isinstance(value, logging.Logger) and name != "logger":
            continue
        yield name, value


def members(cls):
    """(name, raw attribute) defined by one of our classes itself."""
    for name, value in vars(cls).items():
        if name.startswith("__") and name not in ("__init__", "__getstate__", "__setstate__"):
            continue
        if name in ("_ARG_ORDER", "yaml_representers", "name", "help", "usage", "description"):
            continue  # data of the class, fixed by the interface
        yield name, value


def callables():
    for module in MODULES:
        for name, value in own_names(module):
            if inspect.isclass(value):
                for attr, raw in members(value):
                    if callable(raw) or isinstance(raw, (classmethod, staticmethod)) or hasattr(raw, "__func__"):
                        yield f"{module.__name__}.{name}.{attr}", getattr(value, attr)
            elif callable(value) and not isinstance(value, re.Pattern):
                yield f"{module.__name__}.{name}", value


CALLABLES = dict(callables())


@pytest.mark.parametrize("module", MODULES, ids=lambda m: m.__name__)
def test_module_docstring_names_every_constant(module):
    doc = module.__doc__
    assert doc and len(doc.splitlines()) > 3
    constants = [
        name for name, value in own_names(module)
        if not inspect.isclass(value) and not callable(value) or isinstance(value, re.Pattern)
    ]
    assert constants, "every module has constants"
    for name in constants:
        assert re.search(rf"\b{name}\b", doc), f"{module.__name__}.{name} is not documented"


@pytest.mark.parametrize("qualname", sorted(CALLABLES))
def test_callable_has_docstring_and_signature(qualname):
    fn = CALLABLES[qualname]
    doc = inspect.getdoc(fn)
    assert doc and len(doc) > 20, qualname
    assert "--" not in doc.splitlines()[0], "the text signature must not leak into the text"
    inspect.signature(fn)  # raises when the signature cannot be read
    assert pydoc.render_doc(fn)


@pytest.mark.parametrize(
    "cls", [v for m in MODULES for _, v in own_names(m) if inspect.isclass(v)], ids=lambda c: c.__qualname__
)
def test_class_has_docstring_signature_and_documented_attributes(cls):
    if cls in FIXED_CLASS_DOCS:
        assert cls.__doc__ == FIXED_CLASS_DOCS[cls]
    else:
        assert cls.__doc__ and len(inspect.getdoc(cls)) > 30
    inspect.signature(cls)
    for name, raw in members(cls):
        if inspect.isgetsetdescriptor(raw) or inspect.ismemberdescriptor(raw) or isinstance(raw, property):
            assert raw.__doc__, f"{cls.__qualname__}.{name} has no docstring"


@pytest.mark.parametrize(
    "fn, expected",
    [
        (campaign.ReportObjectBase, "(id, seq_num, parent=None, type=None)"),
        (campaign.Campaign, "(*, id, seq_num, parent=None, type=None)"),
        (campaign.Section, "(*, id, seq_num, parent=None, type=None)"),
        (campaign.ReportHeader, "(report)"),
        (campaign.ReportObjectBase.update, "(self, /, data)"),
        (campaign.ReportObjectBase.update_extra, "(self, /, data, list_extend=True)"),
        (campaign.Task.add_section, "(self, /, **kwargs)"),
        (campaign.Section.to_yaml, "(dumper, data)"),
        (campaign.str_representer, "(dumper, data)"),
        (chronicle.Chronicle, "(logsdir, campaign)"),
        (chronicle.Chronicle.generate_xml, "(self, /, client, kwargs)"),
        (chronicle.escape, "(string)"),
        (commands.ValidateResultsFile, "(*args, **kwargs)"),
        (commands.ValidateResultsFile.run, "(self, /, args)"),
        (linktune._get_positive_int_from_env, "(name, default, log=None)"),
        (linktune.get_reporter_ipc_timeout, "(log=None)"),
    ],
    ids=lambda v: getattr(v, "__qualname__", None) or "",
)
def test_signatures(fn, expected):
    assert str(inspect.signature(fn)) == expected


@pytest.mark.parametrize("module", [campaign, chronicle], ids=lambda m: m.__name__)
def test_routes_is_a_function_of_its_module(module):
    # As a C module function is, which stubtest takes for a plain function:
    # bound to its module, whose place in the text signature inspect drops.
    fn = module.__routes__
    assert fn.__text_signature__ == "($module, /)"
    assert fn.__self__ is module and fn.__module__ == module.__name__
    assert str(inspect.signature(fn)) == "()"
    assert inspect.getdoc(fn).startswith("For tests: ")


def test_signatures_describe_the_real_calls(tmp_path, monkeypatch):
    # The keywords the signatures name are the ones the calls take.
    monkeypatch.setenv("KIVRA_REPORTER_TIMEOUT", "7")
    assert linktune.get_reporter_ipc_timeout(log=None) == 7
    assert linktune._get_positive_int_from_env(name="KIVRA_NO_SUCH_VAR", default=3, log=None) == 3
    assert chronicle.escape(string="a\x01") == "a\\x01"
    node = campaign.Campaign(id="job", seq_num=0)
    node.update_extra(data={"k": [1]}, list_extend=True)
    assert node.extra == {"k": [1]}
    report = chronicle.Chronicle(logsdir=str(tmp_path), campaign=node)
    assert report.logsdir == str(tmp_path)
    bound = inspect.signature(commands.ValidateResultsFile().run)
    assert list(bound.parameters) == ["args"]
    # A signed function passes errors of the call through unchanged.
    with pytest.raises(TypeError):
        chronicle.escape()
    with pytest.raises(TypeError):
        linktune.get_reporter_ipc_timeout(None, None)


def test_help_renders_every_module():
    for module in MODULES:
        text = pydoc.render_doc(module, renderer=pydoc.plaintext)
        assert module.__name__ in text
    assert "add_section(self, /, **kwargs)" in pydoc.render_doc(campaign.Task, renderer=pydoc.plaintext)
