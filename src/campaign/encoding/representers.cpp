// The module's YAML representers (str, float, type, the fallback, result
// counters, result values, attribute dictionaries), their registration on
// YAMLDumper, and the YAML hook of every node.
#include <nanobind/nanobind.h>

#include "campaign/capi.h"
#include "campaign/docs.h"
#include "campaign/encoding/binding.h"
#include "campaign/encoding/encoding.h"
#include "campaign/json/rules.h"
#include "campaign/state.h"
#include "campaign/yaml/rules.h"

namespace kivra::campaign::encoding {
namespace {

// Representer and dumper calls: dumper.represent_scalar(tag, text[, style="|"])
// and dumper.represent_mapping(tag, mapping), the tag read at the call.
PyObject *represent_scalar(PyObject *dumper, PyObject *tag_name, PyObject *text,
                           bool literal = false) {
    // Without the tuple of keyword names the call below would still run, but as a plain scalar
    // with the style dropped, so a literal request stops here.
    if (literal && !state.yaml.kw_style)
        return state_cleared();
    nb::object tag = global(tag_name);
    if (!tag.is_valid())
        return nullptr;
    // The count of 3 covers dumper, tag and text. A keyword value sits right after the positional
    // ones, so names.pipe is read only when kw_style is passed and is ignored for a plain scalar.
    // The offset flag lets the callee change the first slot for a while, which is fine in a local
    // array.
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
    // A failed entry has already set RecursionError and must not be matched by a leave call.
    if (Py_EnterRecursiveCall(" while representing a mapping"))
        return nullptr;
    PyObject *cargs[] = {dumper, tag.ptr(), mapping};
    PyObject *node = PyObject_VectorcallMethod(names.represent_mapping, cargs,
                                               3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    // Runs before anyone looks at node, so the depth count is restored on failure as well as on
    // success.
    Py_LeaveRecursiveCall();
    return node;
}

// Addresses of the name slots rather than their contents, so the table can be built before the
// strings exist.
PyObject *const *const kDumperData[] = {&names.dumper, &names.data};

// Text with every line's trailing white space removed (str.rstrip() of each
// piece between line feeds); the number of lines stays the same.
PyObject *strip_line_ends(PyObject *text) {
    // Only an exact str takes the direct route, since a subclass may override split or rstrip.
    if (PyUnicode_CheckExact(text)) {
        // The -1 sets no limit on the splits. A final line feed gives an empty last piece, so "a
        // \n" becomes "a " and "", and the join puts the line feed back.
        nb::object pieces = nb::steal(PyUnicode_Split(text, names.newline, -1));
        if (!pieces.is_valid())
            return nullptr;
        Py_ssize_t n = PyList_GET_SIZE(pieces.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *piece = PyList_GET_ITEM(pieces.ptr(), i);
            // Read anew for each piece, because a piece may be stored in narrower characters than
            // the whole text.
            int kind = PyUnicode_KIND(piece);
            const void *buf = PyUnicode_DATA(piece);
            Py_ssize_t len = PyUnicode_GET_LENGTH(piece), end = len;
            // The same white space test as str.rstrip(), so carriage returns go too: "a\r\nb" ends
            // as "a\nb". A piece of nothing but spaces shrinks to an empty one.
            while (end > 0 && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, buf, end - 1)))
                --end;
            if (end == len)
                continue;
            PyObject *cut = PyUnicode_Substring(piece, 0, end);
            if (!cut)
                return nullptr;
            // PyList_SET_ITEM takes over cut but does not release the item it replaces, hence the
            // separate decref, made once the list no longer points at piece. Changing the list in
            // place is allowed because the split has just made it and nobody else holds it.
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
    // PyIter_Next returns null both at the end and on an error, so the loop alone cannot tell them
    // apart; the PyErr_Occurred test after it does.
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

// The text is the name the module binds the function under, which for the last three differs from
// the C++ function's name.
const Signature sig_str_representer{"str_representer", 2, 2, kDumperData};
const Signature sig_float_representer{"float_representer", 2, 2, kDumperData};
const Signature sig_type_representer{"type_representer", 2, 2, kDumperData};
const Signature sig_unknown_representer{"unknown_representer", 2, 2, kDumperData};
const Signature sig_counter_representer{"ResultCounter_representer", 2, 2, kDumperData};
const Signature sig_result_representer{"TestResult_representer", 2, 2, kDumperData};
const Signature sig_attrdict_representer{"AttrDict_representer", 2, 2, kDumperData};

// Text on one line goes out as it is, trailing spaces included. Text with a line feed is stripped
// and sent as a literal block: "a \nb" becomes "a\nb" with style "|". The stripping matters
// because PyYAML will not use block style when a space stands before a line break, and falls back
// to quotes.
PyObject *str_representer(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[2];
    if (bind_args(sig_str_representer, args, nargsf, kwnames, a) < 0)
        return nullptr;
    PyObject *dumper = a[0], *data = a[1];
    int multiline;
    // Position 0 is a match too, as in "\nx", hence the comparison with >= 0. Other objects answer
    // through their own containment test, which can fail with -1.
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

// Calls the stored round with the value and the module's precision, then writes the str() of the
// result. With the built-in round and a precision of 2, 0.126 gives "0.13", while 0.5 stays "0.5"
// because nothing pads the digits.
PyObject *float_representer(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[2];
    if (bind_args(sig_float_representer, args, nargsf, kwnames, a) < 0)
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
    if (bind_args(sig_type_representer, args, nargsf, kwnames, a) < 0)
        return nullptr;
    // For the class int this is the text "<class 'int'>", tagged as an ordinary string.
    nb::object text = nb::steal(PyObject_Repr(a[1]));
    if (!text.is_valid())
        return nullptr;
    return represent_scalar(a[0], names.g_YAML_STR, text.ptr());
}

// Describes the object by two entries instead of failing: for 1j, type is the class complex and
// repr is "1j".
PyObject *unknown_representer(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[2];
    if (bind_args(sig_unknown_representer, args, nargsf, kwnames, a) < 0)
        return nullptr;
    nb::object mapping = nb::steal(PyDict_New());
    // The class goes in as an object, not as text. The dumper then represents it in its turn,
    // which leads a class whose metaclass is plain type to type_representer.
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
    if (bind_args(sig_counter_representer, args, nargsf, kwnames, a) < 0)
        return nullptr;
    PyObject *data = a[1];
    nb::object items = nb::steal(PyObject_CallMethodNoArgs(data, names.items));
    if (!items.is_valid())
        return nullptr;
    // Copied into a list before the two attributes are read, since those reads may run Python code
    // that changes the counter.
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
    // PyYAML takes a list of pairs in the order given, whereas an argument with an items method
    // may be sorted by key.
    return represent_mapping(a[0], pairs.ptr());
}

PyObject *result_representer(PyObject *, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *a[2];
    if (bind_args(sig_result_representer, args, nargsf, kwnames, a) < 0)
        return nullptr;
    // The choice of entries is left to the rules; this function only adds the argument binding and
    // the dumper call.
    nb::object mapping = nb::steal(rules::result_mapping(a[1]));
    if (!mapping.is_valid())
        return nullptr;
    return represent_mapping(a[0], mapping.ptr());
}

PyObject *attrdict_representer(PyObject *, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
    PyObject *a[2];
    if (bind_args(sig_attrdict_representer, args, nargsf, kwnames, a) < 0)
        return nullptr;
    // Handed over as it is, so unlike the counter's pairs its entries are subject to the dumper's
    // key sorting.
    return represent_mapping(a[0], a[1]);
}

// In the order they are bound in the module.
Function representers[] = {
    {{"str_representer", fastcall(str_representer), kFastKw, docs::kStrRepresenter},
     &names.str_representer},
    {{"float_representer", fastcall(float_representer), kFastKw, docs::kFloatRepresenter},
     &names.float_representer},
    {{"type_representer", fastcall(type_representer), kFastKw, docs::kTypeRepresenter},
     &names.type_representer},
    {{"unknown_representer", fastcall(unknown_representer), kFastKw, docs::kUnknownRepresenter},
     &names.unknown_representer},
    {{"ResultCounter_representer", fastcall(counter_representer), kFastKw,
      docs::kCounterRepresenter},
     &names.ResultCounter_representer},
    {{"TestResult_representer", fastcall(result_representer), kFastKw, docs::kResultRepresenter},
     &names.TestResult_representer},
    {{"AttrDict_representer", fastcall(attrdict_representer), kFastKw, docs::kAttrDictRepresenter},
     &names.AttrDict_representer},
};

}  // namespace

// Works in two passes: the functions are bound in the module first, because the registration then
// looks them up there by name. YAMLDumper and the classes in the table must already be bound. A
// failure returns at once and leaves the earlier bindings and registrations in place.
int register_representers(PyObject *module) {
    // Becomes the __module__ of each function.
    nb::object module_name = nb::steal(PyModule_GetNameObject(module));
    if (!module_name.is_valid())
        return -1;
    for (Function &f : representers) {
        // The function object keeps the address of f.def, so the representers array has to live as
        // long as the functions do.
        nb::object func = nb::steal(PyCFunction_NewEx(&f.def, nullptr, module_name.ptr()));
        if (!func.is_valid() || PyDict_SetItem(module_dict, *f.name, func.ptr()) < 0)
            return -1;
    }

    // YAMLDumper.add_representer(<type>, <function>), eleven times, every
    // name read from the module as the registration runs.
    struct Entry {
        PyObject *type;  // a built-in type, or nullptr for the fallback entry
        // Read only when type is null; each row sets exactly one of the two.
        PyObject **type_global;
        PyObject **func_global;  // a representer; nullptr: the class's to_yaml
    };
    // PyYAML matches these entries by the exact class of a value, not by its bases, so a str
    // subclass does not reach str_representer through the first row. The None key is its fallback
    // for values that match nothing else.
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
        // The borrow adds a reference, so that type is owned in both cases and released the same
        // way.
        nb::object type = e.type ? nb::borrow(e.type) : global(*e.type_global);
        if (!type.is_valid())
            return -1;
        // Reading to_yaml from the class gives a callable with the class already supplied, which
        // leaves the dumper and data arguments a representer is called with.
        nb::object func = e.func_global ? global(*e.func_global)
                                        : nb::steal(PyObject_GetAttr(type.ptr(), names.to_yaml));
        if (!func.is_valid())
            return -1;
        // PyYAML's add_representer gives the class its own copy of the inherited table before the
        // first change, so the base dumper keeps its own entries.
        nb::object done = nb::steal(PyObject_CallMethodObjArgs(dumper.ptr(), names.add_representer,
                                                               type.ptr(), func.ptr(), nullptr));
        if (!done.is_valid())
            return -1;
    }
    return 0;
}

// Asks the node for its report data through a method call, so an override in a Python subclass is
// used. Nodes nested in that data come back here through the dumper, one represent_mapping level
// deeper each time, which is where a very deep tree is stopped.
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
