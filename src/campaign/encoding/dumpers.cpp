// JSON and YAML encoding of the results document: the JSONDumper and
// YAMLDumper classes, the YAML representer functions and their registration,
// and the generic document writers of every report node.
//
// The two dumper classes must derive from pure-Python classes, so they are
// made at import with type(name, (base,), namespace). Their methods and the
// representers are METH_FASTCALL C functions: they sit on the hot path of
// large documents (the encoder calls JSONDumper.default for every node,
// result and time stamp; the dumper calls a representer for every value),
// and binding them ourselves lets their argument errors read exactly like
// those of the equivalent Python functions.
#include <nanobind/nanobind.h>

#include "campaign/capi.h"
#include "campaign/docs.h"
#include "campaign/encoding/encoding.h"
#include "campaign/json/writer.h"
#include "campaign/json/rules.h"
#include "campaign/yaml/writer.h"
#include "campaign/yaml/rules.h"
#include "campaign/state.h"

namespace nb = nanobind;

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

// ---------------------------------------------------------------------------
// Argument binding with the host's wording

// The parameters of one function: all positional-or-keyword, the first
// `required` of them without a default.
struct Signature {
    const char *qualname;
    Py_ssize_t count;
    Py_ssize_t required;
    PyObject *const *const *names;  // addresses of interned names
};

void raise_missing(const Signature &sig, PyObject **out) {
    nb::object missing = nb::steal(PyList_New(0));
    if (!missing.is_valid())
        return;
    for (Py_ssize_t i = 0; i < sig.required; ++i) {
        if (out[i])
            continue;
        nb::object r = nb::steal(PyObject_Repr(*sig.names[i]));
        if (!r.is_valid() || PyList_Append(missing.ptr(), r.ptr()) < 0)
            return;
    }
    Py_ssize_t n = PyList_GET_SIZE(missing.ptr());
    nb::object text;
    if (n == 1) {
        text = nb::borrow(PyList_GET_ITEM(missing.ptr(), 0));
    } else {
        // 'a' and 'b' / 'a', 'b', and 'c'
        nb::object head = nb::steal(PyList_GetSlice(missing.ptr(), 0, n - 1));
        nb::object sep = nb::steal(PyUnicode_FromString(", "));
        if (!head.is_valid() || !sep.is_valid())
            return;
        nb::object joined = nb::steal(PyUnicode_Join(sep.ptr(), head.ptr()));
        if (!joined.is_valid())
            return;
        text = nb::steal(PyUnicode_FromFormat(n == 2 ? "%U and %U" : "%U, and %U", joined.ptr(),
                                              PyList_GET_ITEM(missing.ptr(), n - 1)));
        if (!text.is_valid())
            return;
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %U",
                 sig.qualname, n, n == 1 ? "" : "s", text.ptr());
}

// Fills out[0..count) with borrowed references (nullptr for an optional
// parameter not given). Checks in the host's order: keywords, then too many
// positional arguments, then missing ones.
bool bind_args(const Signature &sig, PyObject *const *args, size_t nargsf, PyObject *kwnames,
               PyObject **out) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    for (Py_ssize_t i = 0; i < sig.count; ++i)
        out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t slot = -1;
            for (Py_ssize_t i = 0; i < sig.count; ++i) {
                if (key == *sig.names[i]) {
                    slot = i;
                    break;
                }
            }
            if (slot < 0) {
                for (Py_ssize_t i = 0; i < sig.count; ++i) {
                    int eq = PyObject_RichCompareBool(key, *sig.names[i], Py_EQ);
                    if (eq < 0)
                        return false;
                    if (eq) {
                        slot = i;
                        break;
                    }
                }
            }
            if (slot < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                             sig.qualname, key);
                return false;
            }
            if (out[slot]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'",
                             sig.qualname, key);
                return false;
            }
            out[slot] = args[nargs + k];
        }
    }
    if (nargs > sig.count) {
        if (sig.required < sig.count)
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %zd to %zd positional arguments but %zd were given",
                         sig.qualname, sig.required, sig.count, nargs);
        else
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                         sig.qualname, sig.count, sig.count == 1 ? "" : "s", nargs,
                         nargs == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < sig.required; ++i) {
        if (!out[i]) {
            raise_missing(sig, out);
            return false;
        }
    }
    return true;
}

PyObject *const *const kSelfObj[] = {&names.self, &names.obj};
PyObject *const *const kIncreaseIndent[] = {&names.self, &names.flow, &names.indentless};
PyObject *const *const kSelfData[] = {&names.self, &names.data};
PyObject *const *const kDumperData[] = {&names.dumper, &names.data};

const Signature sig_default{"JSONDumper.default", 2, 2, kSelfObj};
const Signature sig_increase_indent{"YAMLDumper.increase_indent", 3, 1, kIncreaseIndent};
const Signature sig_ignore_aliases{"YAMLDumper.ignore_aliases", 2, 2, kSelfData};

// A module global as a strong reference: the calls in between may rebind it.
nb::object global(PyObject *name) {
    return nb::borrow(module_global(name));
}

// Representer and dumper calls: dumper.represent_scalar(tag, text[, style="|"])
// and dumper.represent_mapping(tag, mapping), the tag read at the call.
PyObject *represent_scalar(PyObject *dumper, PyObject *tag_name, PyObject *text,
                           bool literal = false) {
    if (literal && !state.yaml.kw_style)
        return state_cleared();
    nb::object tag = global(tag_name);
    if (!tag.is_valid())
        return nullptr;
    PyObject *cargs[] = {dumper, tag.ptr(), text, names.pipe};
    return PyObject_VectorcallMethod(names.represent_scalar, cargs,
                                     3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     literal ? state.yaml.kw_style : nullptr);
}

// The mapping may hold nested values of any depth: the dumper comes back into
// the representers for each, so guard the native frames on the way.
PyObject *represent_mapping(PyObject *dumper, PyObject *mapping) {
    nb::object tag = global(names.g_YAML_MAP);
    if (!tag.is_valid())
        return nullptr;
    if (Py_EnterRecursiveCall(" while representing a mapping"))
        return nullptr;
    PyObject *cargs[] = {dumper, tag.ptr(), mapping};
    PyObject *node = PyObject_VectorcallMethod(names.represent_mapping, cargs,
                                               3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_LeaveRecursiveCall();
    return node;
}

// ---------------------------------------------------------------------------
// JSONDumper

PyObject *json_default_method(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[2];
    if (!bind_args(sig_default, args, nargsf, kwnames, a))
        return nullptr;
    return rules::json_default(a[0], a[1]);
}

// ---------------------------------------------------------------------------
// YAMLDumper

PyObject *yaml_increase_indent(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
    PyObject *a[3];
    if (!bind_args(sig_increase_indent, args, nargsf, kwnames, a))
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
    if (!bind_args(sig_ignore_aliases, args, nargsf, kwnames, a))
        return nullptr;
    Py_RETURN_TRUE;
}

// ---------------------------------------------------------------------------
// Representers

// Text with every line's trailing white space removed (str.rstrip() of each
// piece between line feeds); the number of lines stays the same.
PyObject *strip_line_ends(PyObject *text) {
    if (PyUnicode_CheckExact(text)) {
        nb::object pieces = nb::steal(PyUnicode_Split(text, names.newline, -1));
        if (!pieces.is_valid())
            return nullptr;
        Py_ssize_t n = PyList_GET_SIZE(pieces.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *piece = PyList_GET_ITEM(pieces.ptr(), i);
            int kind = PyUnicode_KIND(piece);
            const void *buf = PyUnicode_DATA(piece);
            Py_ssize_t len = PyUnicode_GET_LENGTH(piece), end = len;
            while (end > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, buf, end - 1)))
                --end;
            if (end == len)
                continue;
            PyObject *cut = PyUnicode_Substring(piece, 0, end);
            if (!cut)
                return nullptr;
            PyList_SET_ITEM(pieces.ptr(), i, cut);
            Py_DECREF(piece);
        }
        return PyUnicode_Join(names.newline, pieces.ptr());
    }
    // Anything else (a str subclass called directly) goes through its own
    // methods, as '\n'.join(line.rstrip() for line in data.split('\n')).
    nb::object pieces = nb::steal(PyObject_CallMethodOneArg(text, names.split, names.newline));
    if (!pieces.is_valid())
        return nullptr;
    nb::object stripped = nb::steal(PyList_New(0));
    nb::object it = nb::steal(PyObject_GetIter(pieces.ptr()));
    if (!stripped.is_valid() || !it.is_valid())
        return nullptr;
    while (PyObject *piece = PyIter_Next(it.ptr())) {
        nb::object p = nb::steal(piece);
        nb::object cut = nb::steal(PyObject_CallMethodNoArgs(piece, names.rstrip));
        if (!cut.is_valid() || PyList_Append(stripped.ptr(), cut.ptr()) < 0)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    return PyUnicode_Join(names.newline, stripped.ptr());
}

const Signature sig_str_representer{"str_representer", 2, 2, kDumperData};
const Signature sig_float_representer{"float_representer", 2, 2, kDumperData};
const Signature sig_type_representer{"type_representer", 2, 2, kDumperData};
const Signature sig_unknown_representer{"unknown_representer", 2, 2, kDumperData};
const Signature sig_counter_representer{"ResultCounter_representer", 2, 2, kDumperData};
const Signature sig_result_representer{"TestResult_representer", 2, 2, kDumperData};
const Signature sig_attrdict_representer{"AttrDict_representer", 2, 2, kDumperData};

PyObject *str_representer(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[2];
    if (!bind_args(sig_str_representer, args, nargsf, kwnames, a))
        return nullptr;
    PyObject *dumper = a[0], *data = a[1];
    int multiline;
    if (PyUnicode_CheckExact(data))
        multiline = PyUnicode_FindChar(data, '\n', 0, PyUnicode_GET_LENGTH(data), 1) >= 0;
    else
        multiline = PySequence_Contains(data, names.newline);
    if (multiline < 0)
        return nullptr;
    if (!multiline)
        return represent_scalar(dumper, names.g_YAML_STR, data);
    nb::object text = nb::steal(strip_line_ends(data));
    if (!text.is_valid())
        return nullptr;
    return represent_scalar(dumper, names.g_YAML_STR, text.ptr(), true);
}

PyObject *float_representer(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[2];
    if (!bind_args(sig_float_representer, args, nargsf, kwnames, a))
        return nullptr;
    if (!state.yaml.round)
        return state_cleared();
    nb::object precision = global(names.g_FLOAT_PRECISION);
    if (!precision.is_valid())
        return nullptr;
    PyObject *rargs[] = {a[1], precision.ptr()};
    nb::object rounded = nb::steal(PyObject_Vectorcall(state.yaml.round, rargs, 2, nullptr));
    if (!rounded.is_valid())
        return nullptr;
    nb::object text = nb::steal(PyObject_Str(rounded.ptr()));
    if (!text.is_valid())
        return nullptr;
    return represent_scalar(a[0], names.g_YAML_FLT, text.ptr());
}

PyObject *type_representer(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[2];
    if (!bind_args(sig_type_representer, args, nargsf, kwnames, a))
        return nullptr;
    nb::object text = nb::steal(PyObject_Repr(a[1]));
    if (!text.is_valid())
        return nullptr;
    return represent_scalar(a[0], names.g_YAML_STR, text.ptr());
}

PyObject *unknown_representer(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[2];
    if (!bind_args(sig_unknown_representer, args, nargsf, kwnames, a))
        return nullptr;
    nb::object mapping = nb::steal(PyDict_New());
    if (!mapping.is_valid() ||
        PyDict_SetItem(mapping.ptr(), names.type, reinterpret_cast<PyObject *>(Py_TYPE(a[1]))) < 0)
        return nullptr;
    nb::object text = nb::steal(PyObject_Repr(a[1]));
    if (!text.is_valid() || PyDict_SetItem(mapping.ptr(), names.repr, text.ptr()) < 0)
        return nullptr;
    return represent_mapping(a[0], mapping.ptr());
}

PyObject *counter_representer(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[2];
    if (!bind_args(sig_counter_representer, args, nargsf, kwnames, a))
        return nullptr;
    PyObject *data = a[1];
    nb::object items = nb::steal(PyObject_CallMethodNoArgs(data, names.items));
    if (!items.is_valid())
        return nullptr;
    nb::object listed = nb::steal(PySequence_List(items.ptr()));
    if (!listed.is_valid())
        return nullptr;
    nb::object total = nb::steal(PyObject_GetAttr(data, names.total));
    if (!total.is_valid())
        return nullptr;
    nb::object rate = nb::steal(PyObject_GetAttr(data, names.success_rate));
    if (!rate.is_valid())
        return nullptr;
    // Each of the two keys once: in its own place if the items hold it.
    nb::object pairs = nb::steal(rules::counter_pairs(listed.ptr(), total.ptr(), rate.ptr()));
    if (!pairs.is_valid())
        return nullptr;
    return represent_mapping(a[0], pairs.ptr());
}

PyObject *result_representer(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[2];
    if (!bind_args(sig_result_representer, args, nargsf, kwnames, a))
        return nullptr;
    nb::object mapping = nb::steal(rules::result_mapping(a[1]));
    if (!mapping.is_valid())
        return nullptr;
    return represent_mapping(a[0], mapping.ptr());
}

PyObject *attrdict_representer(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
    PyObject *a[2];
    if (!bind_args(sig_attrdict_representer, args, nargsf, kwnames, a))
        return nullptr;
    return represent_mapping(a[0], a[1]);
}

// ---------------------------------------------------------------------------
// Function objects

constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

#define KIVRA_FN(func) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(func))

PyMethodDef json_dumper_methods[] = {
    {"default", KIVRA_FN(json_default_method), kFastKw, docs::kJsonDefault},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef yaml_dumper_methods[] = {
    {"increase_indent", KIVRA_FN(yaml_increase_indent), kFastKw, docs::kYamlIncreaseIndent},
    {"ignore_aliases", KIVRA_FN(yaml_ignore_aliases), kFastKw, docs::kYamlIgnoreAliases},
    {nullptr, nullptr, 0, nullptr},
};

// In the order they are bound in the module.
PyMethodDef representer_defs[] = {
    {"str_representer", KIVRA_FN(str_representer), kFastKw, docs::kStrRepresenter},
    {"float_representer", KIVRA_FN(float_representer), kFastKw, docs::kFloatRepresenter},
    {"type_representer", KIVRA_FN(type_representer), kFastKw, docs::kTypeRepresenter},
    {"unknown_representer", KIVRA_FN(unknown_representer), kFastKw, docs::kUnknownRepresenter},
    {"ResultCounter_representer", KIVRA_FN(counter_representer), kFastKw, docs::kCounterRepresenter},
    {"TestResult_representer", KIVRA_FN(result_representer), kFastKw, docs::kResultRepresenter},
    {"AttrDict_representer", KIVRA_FN(attrdict_representer), kFastKw, docs::kAttrDictRepresenter},
    {nullptr, nullptr, 0, nullptr},
};

#undef KIVRA_FN

// type(name, (base,), namespace) with the methods wrapped so that they bind
// to instances like Python functions do.
PyObject *make_class(PyObject *module_name, const char *name, PyObject *base,
                     PyMethodDef *methods) {
    nb::object ns = nb::steal(PyDict_New());
    nb::object qualname = nb::steal(PyUnicode_FromString(name));
    if (!ns.is_valid() || !qualname.is_valid() ||
        PyDict_SetItem(ns.ptr(), names.dunder_module, module_name) < 0 ||
        PyDict_SetItem(ns.ptr(), names.dunder_qualname, qualname.ptr()) < 0)
        return nullptr;
    for (PyMethodDef *def = methods; def->ml_name; ++def) {
        nb::object func = nb::steal(PyCFunction_NewEx(def, nullptr, module_name));
        if (!func.is_valid())
            return nullptr;
        nb::object method = nb::steal(PyInstanceMethod_New(func.ptr()));
        if (!method.is_valid() || PyDict_SetItemString(ns.ptr(), def->ml_name, method.ptr()) < 0)
            return nullptr;
    }
    nb::object bases = nb::steal(PyTuple_Pack(1, base));
    if (!bases.is_valid())
        return nullptr;
    PyObject *targs[] = {qualname.ptr(), bases.ptr(), ns.ptr()};
    return PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PyType_Type), targs, 3, nullptr);
}

int make_dumper(PyObject *module, PyObject *module_name, PyObject *lib_name, PyObject *base_name,
                const char *name, PyMethodDef *methods, PyObject **slot) {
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
    return PyModule_AddObjectRef(module, name, cls);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry points

int create_dumpers(PyObject *module) {
    if (make_call_objects() < 0)
        return -1;
    nb::object module_name = nb::steal(PyModule_GetNameObject(module));
    if (!module_name.is_valid())
        return -1;
    if (make_dumper(module, module_name.ptr(), names.g_json, names.JSONEncoder, "JSONDumper",
                    json_dumper_methods, &state.json.dumper_cls) < 0)
        return -1;
    return make_dumper(module, module_name.ptr(), names.g_yaml, names.SafeDumper, "YAMLDumper",
                       yaml_dumper_methods, &state.yaml.dumper_cls);
}

int register_representers(PyObject *module) {
    nb::object module_name = nb::steal(PyModule_GetNameObject(module));
    if (!module_name.is_valid())
        return -1;
    for (PyMethodDef *def = representer_defs; def->ml_name; ++def) {
        nb::object func = nb::steal(PyCFunction_NewEx(def, nullptr, module_name.ptr()));
        if (!func.is_valid() || PyModule_AddObjectRef(module, def->ml_name, func.ptr()) < 0)
            return -1;
    }

    // YAMLDumper.add_representer(<type>, <function>), eleven times, every
    // name read from the module as the registration runs.
    struct Entry {
        PyObject *type;  // a built-in type, or nullptr for the fallback entry
        PyObject **type_global;
        PyObject **func_global;  // a representer; nullptr: the class's to_yaml
    };
    const Entry table[] = {
        {reinterpret_cast<PyObject *>(&PyUnicode_Type), nullptr, &names.str_representer},
        {reinterpret_cast<PyObject *>(&PyFloat_Type), nullptr, &names.float_representer},
        {reinterpret_cast<PyObject *>(&PyType_Type), nullptr, &names.type_representer},
        {Py_None, nullptr, &names.unknown_representer},
        {nullptr, &names.g_ResultCounter, &names.ResultCounter_representer},
        {nullptr, &names.g_TestResult, &names.TestResult_representer},
        {nullptr, &names.g_AttrDict, &names.AttrDict_representer},
        {nullptr, &names.g_Campaign, nullptr},
        {nullptr, &names.g_Task, nullptr},
        {nullptr, &names.g_Section, nullptr},
        {nullptr, &names.g_Plugin, nullptr},
    };
    for (const Entry &e : table) {
        nb::object dumper = global(names.g_YAMLDumper);
        if (!dumper.is_valid())
            return -1;
        nb::object type = e.type ? nb::borrow(e.type) : global(*e.type_global);
        if (!type.is_valid())
            return -1;
        nb::object func = e.func_global ? global(*e.func_global)
                                        : nb::steal(PyObject_GetAttr(type.ptr(), names.to_yaml));
        if (!func.is_valid())
            return -1;
        nb::object done = nb::steal(PyObject_CallMethodObjArgs(dumper.ptr(), names.add_representer,
                                                               type.ptr(), func.ptr(), nullptr));
        if (!done.is_valid())
            return -1;
    }
    return 0;
}

// ReportHeader(node).as_dict(), with ReportHeader read from the module at the call.
static nb::object header_document(PyObject *node) {
    nb::object header_cls = global(names.g_ReportHeader);
    if (!header_cls.is_valid())
        return header_cls;
    nb::object header = nb::steal(PyObject_CallOneArg(header_cls.ptr(), node));
    if (!header.is_valid())
        return header;
    return nb::steal(PyObject_CallMethodNoArgs(header.ptr(), names.as_dict));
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

PyObject *to_yaml(PyObject *, PyObject *dumper, PyObject *data) {
    nb::object report = nb::steal(PyObject_CallMethodNoArgs(data, names.to_report_data));
    if (!report.is_valid())
        return nullptr;
    // Pairs, not the dictionary: the dumper keeps their order (_ARG_ORDER).
    nb::object items = nb::steal(PyObject_CallMethodNoArgs(report.ptr(), names.items));
    if (!items.is_valid())
        return nullptr;
    return represent_mapping(dumper, items.ptr());
}


}  // namespace kivra::campaign::encoding
