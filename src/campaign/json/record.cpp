// Recording, at import, of what the generic JSON route goes through (see
// record.h): the objects JsonRecord holds and the guards over them.
#include "campaign/json/record.h"

#include <Python.h>
#include <datetime.h>

#include <initializer_list>

#include "common/pyhelpers.h"

namespace kivra::campaign::json {
namespace {

// The keyword defaults of json.dumps that give its default text.
enum class Default : unsigned char { kFalse, kTrue, kNone };
struct KwDefault {
    PyObject *const *name;
    Default expected;
};
constexpr int kDumpsDefaults = 9;
const KwDefault kKwDefaults[kDumpsDefaults] = {{&names.skipkeys, Default::kFalse},
                                               {&names.ensure_ascii, Default::kTrue},
                                               {&names.check_circular, Default::kTrue},
                                               {&names.allow_nan, Default::kTrue},
                                               {&names.cls, Default::kNone},
                                               {&names.indent, Default::kNone},
                                               {&names.separators, Default::kNone},
                                               {&names.default_, Default::kNone},
                                               {&names.sort_keys, Default::kFalse}};

PyObject *expected_default(Default d) {
    return d == Default::kFalse ? Py_False : d == Default::kTrue ? Py_True : Py_None;
}

bool kwdefaults_unchanged(PyObject *kwd) {
    if (!kwd || !PyDict_CheckExact(kwd) || PyDict_GET_SIZE(kwd) != kDumpsDefaults)
        return false;
    for (const KwDefault &d : kKwDefaults)
        if (guard::dict_peek(kwd, *d.name) != expected_default(d.expected))
            return false;
    return true;
}

// A strong reference kept in the record, like the module's interned names.
PyObject *keep(PyObject *o) {
    return Py_XNewRef(o);
}

// Whether the class's own namespace holds no names but these.
bool only_names(PyTypeObject *tp, std::initializer_list<PyObject *> allowed) {
    PyObject *d = tp->tp_dict;
    if (!d || !PyDict_Check(d))
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        if (!PyUnicode_Check(k))
            return false;
        bool found = false;
        for (PyObject *a : allowed)
            found = found || k == a || PyUnicode_Compare(k, a) == 0;
        if (!found)
            return false;
    }
    return true;
}

bool class_attr_is(PyTypeObject *tp, PyObject *name, const char *text) {
    PyObject *v = _PyType_Lookup(tp, name);
    return v && PyUnicode_CheckExact(v) && PyUnicode_CompareWithASCIIString(v, text) == 0;
}

// type("probe", (base,), {hook: None}): a class made only to be looked at,
// or to meet the host's answer to it (a new reference; nullptr with the
// exception set).
PyObject *probe_class(PyTypeObject *base, PyObject *hook) {
    PyObject *bases = PyTuple_Pack(1, reinterpret_cast<PyObject *>(base));
    PyObject *ns = bases ? PyDict_New() : nullptr;
    PyObject *cls = nullptr;
    if (ns && PyDict_SetItem(ns, hook, Py_None) == 0) {
        PyObject *args[] = {names.probe, bases, ns};
        cls = PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PyType_Type), args, 3, nullptr);
    }
    Py_XDECREF(ns);
    Py_XDECREF(bases);
    return cls;
}

// The guards of what record_originals found as the writer knows it (see
// JsonState). False with an exception set when one cannot be recorded.
bool record_guards() {
    JsonState &json = state.json;
    const JsonRecord &o = json.record;
    guard::GuardSet &route = json.route_guards, &dispatch = json.dispatch_guards;
    PyObject *g = module_dict;
    // json.dumps with its keyword defaults, JSONDumper on json.JSONEncoder
    // with the code of its methods, the C encoder and its string escaper,
    // ReportHeader.
    if (!route.add_item(g, names.g_json) ||
        !route.add_item(PyModule_GetDict(o.json_module), names.dumps) ||
        !route.add_function(o.dumps) || !route.add_contents(o.dumps_kwdefaults))
        return false;
    if (!route.add_item(g, names.g_JSONDumper) || !route.add_class(o.dumper) ||
        !route.add_class_code(o.encoder))
        return false;
    if (!route.add_item(o.encoder_globals, names.c_make_encoder) ||
        !route.add_item(o.encoder_globals, names.encode_basestring_ascii))
        return false;
    if (!route.add_item(g, names.g_ReportHeader) || !route.add_class(ReportHeader_Type))
        return false;
    // What JSONDumper.default reads at each call: also checked again after
    // Python code has run in the middle of a document.
    for (PyObject *name :
         {names.g_ReportObjectBase, names.g_TestResult, names.g_ResultCounter, names.g_datetime})
        if (!dispatch.add_item(g, name))
            return false;
    return dispatch.add_class(o.node_meta) != nullptr;
}

// The C encoder's message for a list subclass without an iterator, as it
// raises it for one made for the purpose. Without it (a host whose encoder
// answers otherwise) the iterator's own error is passed on: only that
// message would differ, where the writer staying off would cost every
// document.
void record_sequence_message() {
    JsonRecord &rec = state.json.record;
    PyObject *cls = probe_class(&PyList_Type, names.dunder_iter);
    PyObject *instance = cls ? PyObject_CallNoArgs(cls) : nullptr;
    PyObject *markers = instance ? PyDict_New() : nullptr;
    PyObject *encode = markers ? host_encoder(markers, rec.encode_ascii) : nullptr;
    PyObject *chunks =
        encode ? PyObject_CallFunction(encode, "On", instance, static_cast<Py_ssize_t>(0))
               : nullptr;
    if (!chunks && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject *error = fetch_exception();
        rec.sequence_message = error ? PyObject_Str(error) : nullptr;
        Py_XDECREF(error);
        if (rec.sequence_message && !PyUnicode_Check(rec.sequence_message))
            Py_CLEAR(rec.sequence_message);
    }
    PyErr_Clear();
    Py_XDECREF(chunks);
    Py_XDECREF(encode);
    Py_XDECREF(markers);
    Py_XDECREF(instance);
    Py_XDECREF(cls);
}

// A JSONDumper as json.dumps makes it with its defaults, while its code is
// the one recorded: its attributes, and its default.
bool record_dumper() {
    JsonRecord &rec = state.json.record;
    PyObject *dumper = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(rec.dumper));
    PyObject *attrs = dumper ? PyObject_GenericGetDict(dumper, nullptr) : nullptr;
    rec.dumper_state = attrs ? PyDict_Copy(attrs) : nullptr;
    Py_XDECREF(attrs);
    Py_XDECREF(dumper);
    if (rec.dumper_state)
        rec.dumper_default = keep(_PyType_Lookup(rec.dumper, names.default_));
    return rec.dumper_default != nullptr;
}

// What plain_items compares with. The __getattr__ hook is read off a dict
// subclass made for the purpose (any object will do as its __getattr__: the
// class is only looked at, never used).
bool record_dict_lookup() {
    JsonRecord &rec = state.json.record;
    rec.dict_items_descr = keep(_PyType_Lookup(&PyDict_Type, names.items));
    if (!rec.dict_items_descr)
        return false;
    PyObject *probe = probe_class(&PyDict_Type, names.dunder_getattr);
    if (!probe)
        return false;
    getattrofunc hook = reinterpret_cast<PyTypeObject *>(probe)->tp_getattro;
    if (hook != PyObject_GenericGetAttr && hook != PyDict_Type.tp_getattro)
        rec.getattr_hook = hook;
    Py_DECREF(probe);
    return true;
}

}  // namespace

bool record_originals() {
    JsonRecord &o = state.json.record;
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
        return false;

    // json and json.dumps with its default keywords.
    PyObject *g = module_dict;
    o.json_module = keep(guard::dict_peek(g, names.g_json));
    if (!o.json_module || !Py_IS_TYPE(o.json_module, &PyModule_Type))
        return false;
    o.dumps = keep(guard::dict_peek(PyModule_GetDict(o.json_module), names.dumps));
    if (!o.dumps || !PyFunction_Check(o.dumps) || PyFunction_GET_DEFAULTS(o.dumps))
        return false;
    o.dumps_code = keep(PyFunction_GET_CODE(o.dumps));
    o.dumps_kwdefaults = keep(PyFunction_GET_KW_DEFAULTS(o.dumps));
    if (!kwdefaults_unchanged(o.dumps_kwdefaults))
        return false;

    // JSONDumper: json.JSONEncoder with default() and nothing else.
    PyObject *dumper = guard::dict_peek(g, names.g_JSONDumper);
    if (!dumper || !Py_IS_TYPE(dumper, &PyType_Type))
        return false;
    o.dumper = reinterpret_cast<PyTypeObject *>(keep(dumper));
    PyObject *encoder = PyObject_GetAttr(o.json_module, names.JSONEncoder);
    if (!encoder)
        return false;
    o.encoder = reinterpret_cast<PyTypeObject *>(encoder);
    if (o.dumper->tp_base != o.encoder || !Py_IS_TYPE(encoder, &PyType_Type) ||
        o.encoder->tp_base != &PyBaseObject_Type || !o.dumper->tp_mro ||
        PyTuple_GET_SIZE(o.dumper->tp_mro) != 3)
        return false;
    if (!only_names(o.dumper,
                    {names.dunder_module, names.dunder_qualname, names.dunder_doc, names.default_,
                     names.dunder_firstlineno, names.dunder_static_attributes}))
        return false;
    if (!class_attr_is(o.encoder, names.item_separator, ", ") ||
        !class_attr_is(o.encoder, names.key_separator, ": "))
        return false;
    PyObject *const method_names[JsonRecord::kEncoderMethods] = {names.dunder_init, names.encode,
                                                                 names.iterencode};
    for (int i = 0; i < JsonRecord::kEncoderMethods; ++i) {
        PyObject *f = _PyType_Lookup(o.encoder, method_names[i]);
        if (!f || !PyFunction_Check(f))
            return false;
        o.encoder_methods[i] = keep(f);
        o.encoder_codes[i] = keep(PyFunction_GET_CODE(f));
    }
    // The text below is the C encoder's; its string escaper must be the C one.
    o.encoder_globals = keep(PyFunction_GET_GLOBALS(o.encoder_methods[2]));
    o.c_make_encoder = keep(guard::dict_peek(o.encoder_globals, names.c_make_encoder));
    o.encode_ascii = keep(guard::dict_peek(o.encoder_globals, names.encode_basestring_ascii));
    if (!o.c_make_encoder || o.c_make_encoder == Py_None || !o.encode_ascii ||
        !PyCFunction_Check(o.encode_ascii))
        return false;
    record_sequence_message();
#if PY_VERSION_HEX >= 0x030E0000
    if (!(o.add_note = PyObject_GetAttr(PyExc_BaseException, names.add_note)))
        return false;
#endif

    // ReportHeader and the classes JSONDumper.default tests against.
    if (guard::dict_peek(g, names.g_ReportHeader) !=
        reinterpret_cast<PyObject *>(ReportHeader_Type))
        return false;
    o.report_base = keep(guard::dict_peek(g, names.g_ReportObjectBase));
    o.test_result = keep(guard::dict_peek(g, names.g_TestResult));
    o.result_counter = keep(guard::dict_peek(g, names.g_ResultCounter));
    o.datetime = keep(guard::dict_peek(g, names.g_datetime));
    if (o.report_base != reinterpret_cast<PyObject *>(ReportObjectBase_Type) || !o.test_result ||
        !o.result_counter ||
        o.datetime != reinterpret_cast<PyObject *>(PyDateTimeAPI->DateTimeType))
        return false;
    o.node_meta = Py_TYPE(o.report_base);
    if (_PyType_Lookup(o.node_meta, names.dunder_instancecheck) !=
        _PyType_Lookup(&PyType_Type, names.dunder_instancecheck))
        return false;
    o.object_class_descr = keep(_PyType_Lookup(&PyBaseObject_Type, names.dunder_class));
    auto plain_class = [&](PyObject *cls) {
        auto *tp = reinterpret_cast<PyTypeObject *>(cls);
        return PyType_Check(cls) &&
               _PyType_Lookup(tp, names.dunder_class) == o.object_class_descr &&
               !PyType_IsSubtype(tp, ReportObjectBase_Type);
    };
    o.plain_result_class = plain_class(o.test_result);
    o.plain_counter_class = plain_class(o.result_counter) &&
                            !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(o.result_counter),
                                              reinterpret_cast<PyTypeObject *>(o.test_result));

    if (!record_dict_lookup() || !record_dumper())
        return false;
    if (!o.object_class_descr || !record_guards())
        return false;
    o.ready = true;
    return originals_intact();
}

PyObject *host_encoder(PyObject *markers, PyObject *default_fn) {
    const JsonRecord &rec = state.json.record;
    return PyObject_CallFunction(rec.c_make_encoder, "OOOOssOOO", markers, default_fn,
                                 rec.encode_ascii, Py_None, ": ", ", ", Py_False, Py_False,
                                 Py_True);
}

}  // namespace kivra::campaign::json
