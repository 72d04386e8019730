// The JSONDumper and YAMLDumper classes and the generic document writers of
// every report node: json.dumps(ReportHeader(node).as_dict(),
// cls=JSONDumper) and yaml.dump(..., Dumper=YAMLDumper,
// default_flow_style=False), each after its native writer declined.
//
// The two dumper classes must derive from pure-Python classes, so they are
// made at import with type(name, (base,), namespace). Their methods and the
// representers (representers.cpp) are METH_FASTCALL C functions: they sit on
// the hot path of large documents (the encoder calls JSONDumper.default for
// every node, result and time stamp; the dumper calls a representer for
// every value), and binding them ourselves lets their argument errors read
// exactly like those of the equivalent Python functions (binding.h).
#include <nanobind/nanobind.h>

#include "campaign/capi.h"
#include "campaign/docs.h"
#include "campaign/encoding/binding.h"
#include "campaign/encoding/encoding.h"
#include "campaign/json/rules.h"
#include "campaign/json/writer.h"
#include "campaign/state.h"
#include "campaign/yaml/rules.h"
#include "campaign/yaml/writer.h"

namespace kivra::campaign::encoding {
namespace {

// The keyword tuples and round(), made once by create_dumpers, and kept in
// the module state.
int make_call_objects() {
    if (rules::init_yaml_rules() < 0)
        return -1;
    JsonState &json = state.json;
    YamlState &yaml = state.yaml;
    if (!(json.kw_cls = PyTuple_Pack(1, names.cls)) ||
        !(yaml.kw_dump = PyTuple_Pack(2, names.Dumper, names.default_flow_style)) ||
        !(yaml.kw_style = PyTuple_Pack(1, names.style)))
        return -1;
    // The host's round(), taken once: rounding must be exactly the host's.
    nb::object builtins = nb::steal(PyImport_ImportModule("builtins"));
    if (!builtins.is_valid())
        return -1;
    yaml.round = PyObject_GetAttr(builtins.ptr(), names.b_round);
    return yaml.round ? 0 : -1;
}

PyObject *const *const kSelfObj[] = {&names.self, &names.obj};
PyObject *const *const kIncreaseIndent[] = {&names.self, &names.flow, &names.indentless};
PyObject *const *const kSelfData[] = {&names.self, &names.data};

const Signature sig_default{"JSONDumper.default", 2, 2, kSelfObj};
const Signature sig_increase_indent{"YAMLDumper.increase_indent", 3, 1, kIncreaseIndent};
const Signature sig_ignore_aliases{"YAMLDumper.ignore_aliases", 2, 2, kSelfData};

// JSONDumper

PyObject *json_default_method(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[2];
    if (bind_args(sig_default, args, nargsf, kwnames, a) < 0)
        return nullptr;
    return rules::json_default(a[0], a[1]);
}

// YAMLDumper

PyObject *yaml_increase_indent(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
    PyObject *a[3];
    if (bind_args(sig_increase_indent, args, nargsf, kwnames, a) < 0)
        return nullptr;
    if (!state.yaml.dumper_cls)
        return state_cleared();
    nb::object base = nb::steal(super_attr(state.yaml.dumper_cls, a[0], names.increase_indent));
    if (!base.is_valid())
        return nullptr;
    // Block sequences under a key are indented below it: never indentless.
    PyObject *cargs[] = {nullptr, a[1] ? a[1] : Py_False, Py_False};
    return PyObject_Vectorcall(base.ptr(), cargs + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject *yaml_ignore_aliases(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[2];
    if (bind_args(sig_ignore_aliases, args, nargsf, kwnames, a) < 0)
        return nullptr;
    Py_RETURN_TRUE;
}

Function json_dumper_methods[] = {
    {{"default", fastcall(json_default_method), kFastKw, docs::kJsonDefault}, &names.default_},
};

Function yaml_dumper_methods[] = {
    {{"increase_indent", fastcall(yaml_increase_indent), kFastKw, docs::kYamlIncreaseIndent},
     &names.increase_indent},
    {{"ignore_aliases", fastcall(yaml_ignore_aliases), kFastKw, docs::kYamlIgnoreAliases},
     &names.ignore_aliases},
};

// type(name, (base,), namespace) with the methods wrapped so that they bind
// to instances like Python functions do.
template <size_t N>
PyObject *make_class(PyObject *module_name, PyObject *name, PyObject *base,
                     Function (&methods)[N]) {
    nb::object ns = nb::steal(PyDict_New());
    if (!ns.is_valid() || PyDict_SetItem(ns.ptr(), names.dunder_module, module_name) < 0 ||
        PyDict_SetItem(ns.ptr(), names.dunder_qualname, name) < 0)
        return nullptr;
    for (Function &f : methods) {
        nb::object func = nb::steal(PyCFunction_NewEx(&f.def, nullptr, module_name));
        if (!func.is_valid())
            return nullptr;
        nb::object method = nb::steal(PyInstanceMethod_New(func.ptr()));
        if (!method.is_valid() || PyDict_SetItem(ns.ptr(), *f.name, method.ptr()) < 0)
            return nullptr;
    }
    nb::object bases = nb::steal(PyTuple_Pack(1, base));
    if (!bases.is_valid())
        return nullptr;
    PyObject *targs[] = {name, bases.ptr(), ns.ptr()};
    return PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PyType_Type), targs, 3, nullptr);
}

// <lib>.<base> subclassed as `name`, kept in *slot and bound in the module.
template <size_t N>
int make_dumper(PyObject *module_name, PyObject *lib_name, PyObject *base_name, PyObject *name,
                Function (&methods)[N], PyObject **slot) {
    nb::object lib = global(lib_name);
    if (!lib.is_valid())
        return -1;
    nb::object base = nb::steal(PyObject_GetAttr(lib.ptr(), base_name));
    if (!base.is_valid())
        return -1;
    PyObject *cls = make_class(module_name, name, base.ptr(), methods);
    if (!cls)
        return -1;
    *slot = cls;
    return PyDict_SetItem(module_dict, name, cls);
}

// ReportHeader(node).as_dict(), with ReportHeader read from the module at the call.
nb::object header_document(PyObject *node) {
    nb::object header_cls = global(names.g_ReportHeader);
    if (!header_cls.is_valid())
        return header_cls;
    nb::object header = nb::steal(PyObject_CallOneArg(header_cls.ptr(), node));
    if (!header.is_valid())
        return header;
    return nb::steal(PyObject_CallMethodNoArgs(header.ptr(), names.as_dict));
}

}  // namespace

int create_dumpers(PyObject *module) {
    if (make_call_objects() < 0)
        return -1;
    nb::object module_name = nb::steal(PyModule_GetNameObject(module));
    if (!module_name.is_valid())
        return -1;
    if (make_dumper(module_name.ptr(), names.g_json, names.JSONEncoder, names.g_JSONDumper,
                    json_dumper_methods, &state.json.dumper_cls) < 0)
        return -1;
    return make_dumper(module_name.ptr(), names.g_yaml, names.SafeDumper, names.g_YAMLDumper,
                       yaml_dumper_methods, &state.yaml.dumper_cls);
}

PyObject *dump_json(PyObject *node) {
    if (!state.json.kw_cls)
        return state_cleared();
    guard::Outcome fast_text = fast::try_dump_json(node);
    if (!fast_text.is_declined())
        return fast_text.release();  // the text, or nullptr with the exception set
    nb::object json = global(names.g_json);
    if (!json.is_valid())
        return nullptr;
    nb::object dumps = nb::steal(PyObject_GetAttr(json.ptr(), names.dumps));
    if (!dumps.is_valid())
        return nullptr;
    nb::object doc = header_document(node);
    if (!doc.is_valid())
        return nullptr;
    nb::object cls = global(names.g_JSONDumper);
    if (!cls.is_valid())
        return nullptr;
    PyObject *cargs[] = {doc.ptr(), cls.ptr()};
    return PyObject_Vectorcall(dumps.ptr(), cargs, 1, state.json.kw_cls);
}

PyObject *dump_yaml(PyObject *node) {
    if (!state.yaml.kw_dump)
        return state_cleared();
    guard::Outcome fast_text = fast::try_dump_yaml(node);
    if (!fast_text.is_declined())
        return fast_text.release();  // the text, or nullptr with the exception set
    nb::object yaml = global(names.g_yaml);
    if (!yaml.is_valid())
        return nullptr;
    nb::object dump = nb::steal(PyObject_GetAttr(yaml.ptr(), names.dump));
    if (!dump.is_valid())
        return nullptr;
    nb::object doc = header_document(node);
    if (!doc.is_valid())
        return nullptr;
    nb::object cls = global(names.g_YAMLDumper);
    if (!cls.is_valid())
        return nullptr;
    PyObject *cargs[] = {doc.ptr(), cls.ptr(), Py_False};
    return PyObject_Vectorcall(dump.ptr(), cargs, 1, state.yaml.kw_dump);
}

}  // namespace kivra::campaign::encoding
