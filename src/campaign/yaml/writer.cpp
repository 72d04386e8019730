// Native YAML writer of the results document.
//
// The generic route of dump_yaml is yaml.dump(ReportHeader(node).as_dict(),
// Dumper=YAMLDumper, default_flow_style=False): PyYAML's representer,
// serializer and pure-Python emitter, calling back into the module's
// representers. This writer produces the same text in one native pass. It
// must be invisible:
//  - it starts only while everything the generic route goes through is as
//    recorded at import (YamlState: yaml.dump and dump_all, YAMLDumper and
//    the code of every class it inherits from, the library modules' code and
//    globals, the tables, the module constants);
//  - it calls the Python code the generic route calls (to_report_data, a
//    counter's items(), a result's properties and truth, repr() of unknown
//    objects, key comparisons) in the same order, holding what it reads, and
//    after each such call checks the representer guards again;
//  - it declines (a declined guard::Outcome at its entry, no exception set)
//    only while no Python code has run; after that it goes on by the generic rule: what it
//    no longer stands in for is represented by the dumper's own
//    represent_data (or, for items it has already taken from the caller's
//    code, represent_mapping), and when the library or a representer changed
//    half way, or the native emitter cannot write the text, the recorded
//    nodes are serialized and emitted by the library. Errors raised by that
//    code are the generic route's and are passed on;
//  - interruptions (exceptions that are not Exception subclasses, such as
//    KeyboardInterrupt) are always passed on.
#include <Python.h>
#include <datetime.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <cfenv>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/recursion.h"
#include "campaign/capi.h"
#include "campaign/node.h"
#include "campaign/report_pairs.h"
#include "campaign/state.h"
#include "campaign/values.h"
#include "campaign/yaml/emitter.h"
#include "campaign/yaml/writer.h"
#include "campaign/yaml/rules.h"


namespace kivra::campaign::fast {
namespace {

namespace y = kivra::campaign::yaml;

using guard::Outcome;

// Every step of the writer answers as the C API does: 0 done, or -1 when a
// call raised (its exception set: once Python code has run, that is the
// exception the generic route raises too), or when the writer declined
// (decline(): nothing set; only before any Python code has run, and the
// generic route then writes the document). What it does not stand in for
// after that, the dumper's own representer takes over (Writer::hand_over).
// A step that answers a question says so: 1 yes, 0 no, -1 as above.

// A class's own namespace (a new reference; invalid with the exception set):
// static built-in classes keep it per interpreter from 3.12 on, outside
// tp_dict.
object type_dict(PyTypeObject *t) {
#if PY_VERSION_HEX >= 0x030C0000
    return own(PyType_GetDict(t));
#else
    return ref(t->tp_dict);
#endif
}

// ---------------------------------------------------------------------------
// The expected content of PyYAML's tables that this writer reproduces.

struct ExpectedResolver {
    const char *tag;
    const char *pattern;
    long flags;
    const char *first;  // the first characters it is registered for; "" = the empty string
    bool empty_too;
};

// In the order of registration on the safe resolver.
const ExpectedResolver kResolvers[] = {
    {"tag:yaml.org,2002:bool",
     "^(?:yes|Yes|YES|no|No|NO\n                    |true|True|TRUE|false|False|FALSE\n      "
     "              |on|On|ON|off|Off|OFF)$",
     96, "yYnNtTfFoO", false},
    {"tag:yaml.org,2002:float",
     "^(?:[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?\n                    "
     "|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?\n                    "
     "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*\n                    "
     "|[-+]?\\.(?:inf|Inf|INF)\n                    |\\.(?:nan|NaN|NAN))$",
     96, "-+0123456789.", false},
    {"tag:yaml.org,2002:int",
     "^(?:[-+]?0b[0-1_]+\n                    |[-+]?0[0-7_]+\n                    "
     "|[-+]?(?:0|[1-9][0-9_]*)\n                    |[-+]?0x[0-9a-fA-F_]+\n                    "
     "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$",
     96, "-+0123456789", false},
    {"tag:yaml.org,2002:merge", "^(?:<<)$", 32, "<", false},
    {"tag:yaml.org,2002:null", "^(?: ~\n                    |null|Null|NULL\n                    | )$", 96,
     "~nN", true},
    {"tag:yaml.org,2002:timestamp",
     "^(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\n                    "
     "|[0-9][0-9][0-9][0-9] -[0-9][0-9]? -[0-9][0-9]?\n                     "
     "(?:[Tt]|[ \\t]+)[0-9][0-9]?\n                     "
     ":[0-9][0-9] :[0-9][0-9] (?:\\.[0-9]*)?\n                     "
     "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)$",
     96, "0123456789", false},
    {"tag:yaml.org,2002:value", "^(?:=)$", 32, "=", false},
    {"tag:yaml.org,2002:yaml", "^(?:!|&|\\*)$", 32, "!&*", false},
};

const std::pair<Py_UCS4, const char *> kEscapes[] = {
    {0x00, "0"}, {0x07, "a"}, {0x08, "b"}, {0x09, "t"}, {0x0A, "n"}, {0x0B, "v"},
    {0x0C, "f"}, {0x0D, "r"}, {0x1B, "e"}, {'"', "\""}, {'\\', "\\"}, {0x85, "N"},
    {0xA0, "_"}, {0x2028, "L"}, {0x2029, "P"},
};

bool str_equals(PyObject *o, const char *text) {
    return o && PyUnicode_CheckExact(o) && PyUnicode_CompareWithASCIIString(o, text) == 0;
}

// ---------------------------------------------------------------------------
// Record of the generic route, taken at import: the objects the writer reads
// (YamlRecord) and the guards of everything the generic route's text depends
// on (YamlState, yaml/state.h).



// A borrowed item of a dict; nullptr when absent. At import an error in the
// lookup reads as absent: either way nothing is recorded.
PyObject *dict_get(PyObject *d, PyObject *key) { return guard::dict_peek(d, key); }

PyObject *type_lookup(PyTypeObject *t, PyObject *name) { return _PyType_Lookup(t, name); }



bool is_python_function(PyObject *f) { return f && PyFunction_Check(f); }

// The module's own native function: not something a caller put in its place.
bool is_native(PyObject *f) { return f && PyCFunction_Check(f); }

// The guards of the generic route (yaml/state.h), from what take_snapshot
// found as the writer knows it. False with an exception set when one cannot
// be recorded.
bool record_guards(const YamlRecord &s) {
    guard::GuardSet &rep = state.yaml.representer_guards, &all = state.yaml.route_guards;
    auto T = [](PyTypeObject *t) { return reinterpret_cast<PyObject *>(t); };
    // The representers, checked after every call that may run Python code,
    // so kept small: YAMLDumper along its MRO (by version tag), the code of
    // the library's representer methods the generic route runs, its tables,
    // and the tags they read from the module. The whole code of the class
    // and its modules is in the other set.
    if (!rep.add_class(s.dumper)) return false;
    for (PyObject *name : {names.represent_data, names.represent_scalar, names.represent_sequence,
                           names.represent_mapping, names.represent_none, names.represent_bool,
                           names.represent_int, names.represent_list, names.represent_dict,
                           names.represent_set, names.represent_date, names.represent_datetime,
                           names.represent_undefined, names.represent_binary}) {
        PyObject *f = type_lookup(s.dumper, name);
        if (f && PyFunction_Check(f) && !rep.add_function(f)) return false;
    }
    for (PyObject *table : {s.reps, s.multi, s.paths})
        if (!rep.add_contents(table)) return false;
    for (PyObject *name : {names.g_YAML_STR, names.g_YAML_FLT, names.g_YAML_MAP})
        if (!rep.add_item(module_dict, name)) return false;
    // The rest of the route: the module's bindings, yaml.dump and dump_all
    // with their code, StringIO, the resolver and emitter tables, the code
    // and globals of the library's modules, ReportHeader and the node
    // classes' to_report_data (the writer calls it as to_yaml does, but
    // leaves a class given another one to the library).
    for (PyObject *name : {names.g_yaml, names.g_YAMLDumper, names.g_ReportHeader})
        if (!all.add_item(module_dict, name)) return false;
    for (PyObject *name : {names.dump, names.dump_all, names.io})
        if (!all.add_item(s.yaml_dict, name)) return false;
    if (!all.add_class_code(s.dumper)) return false;
    if (!all.add_function_code(s.dump) || !all.add_function_code(s.dump_all)) return false;
    if (!all.add_attr(s.io, names.StringIO)) return false;
    for (PyObject *table : {s.implicit, s.escapes, s.prefixes})
        if (!all.add_contents(table)) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(s.implicit, &pos, &k, &v))
        if (!all.add_contents(v)) return false;
    for (const char *name : {"yaml.emitter", "yaml.serializer", "yaml.representer", "yaml.resolver",
                             "yaml.dumper", "yaml.nodes", "yaml.events", "yaml.error"}) {
        object mod = own(PyImport_ImportModule(name));
        if (!mod.is_valid() || !all.add_module_code(mod.ptr())) return false;
    }
    if (!all.add_class(s.header)) return false;
    for (PyTypeObject *t : s.node_types)
        if (!all.add_attr(T(t), names.to_report_data)) return false;
    return true;
}

// ResultCounter.items as the framework writes it: its data's items().
constexpr const char kCounterItemsSource[] = R"PY(
def same_code(a, b):
    return (a.co_code == b.co_code and a.co_names == b.co_names and a.co_varnames == b.co_varnames
            and a.co_argcount == b.co_argcount and a.co_flags == b.co_flags and a.co_consts == b.co_consts)

def items(self):
    return self.data.items()
)PY";

// What such a namespace defines under `name` (borrowed; nullptr with the
// exception set when absent).
PyObject *defined(PyObject *ns, PyObject *name) {
    PyObject *f = PyDict_GetItemWithError(ns, name);
    if (!f && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return f;
}

// Whether the counter class's items() is that code; if so its class and
// function are guarded (YamlState::counter_items). False with the exception
// set when that cannot be told.
bool record_counter_items() {
    object ns = own(rules::run_source(kCounterItemsSource));
    if (!ns.is_valid()) return false;
    PyObject *same = defined(ns.ptr(), names.same_code);
    PyObject *reference = same ? defined(ns.ptr(), names.items) : nullptr;
    if (!reference) return false;
    YamlState &yaml = state.yaml;
    PyObject *f = type_lookup(yaml.record.counter, names.items);
    if (!f || !PyFunction_Check(f)) return true;
    object verdict = own(PyObject_CallFunctionObjArgs(same, PyFunction_GET_CODE(f), PyFunction_GET_CODE(reference), nullptr));
    if (!verdict.is_valid()) return false;
    if (verdict.ptr() != Py_True) return true;
    guard::GuardSet &g = yaml.counter_items;
    if (!g.add_class(yaml.record.counter) || !g.add_function(f)) {
        g.clear();
        return false;
    }
    yaml.counter_items_known = true;
    return true;
}

// Records the generic route if it is in its original state: 1 recorded, 0
// not as expected, -1 when a call raised (nothing kept but guards, which
// nothing reads while the record is not ready).
int take_snapshot() {
    YamlRecord s;
    // yaml.dump / yaml.dump_all / io.StringIO
    PyObject *yaml = module_global(names.g_yaml);
    if (!yaml) return -1;
    if (!PyModule_CheckExact(yaml)) return 0;
    PyObject *yd = PyModule_GetDict(yaml);
    PyObject *dump = dict_get(yd, names.dump), *dump_all = dict_get(yd, names.dump_all), *io = dict_get(yd, names.io);
    if (!is_python_function(dump) || !is_python_function(dump_all) || !io || !PyModule_CheckExact(io))
        return 0;
    if (PyFunction_GET_GLOBALS(dump) != yd || PyFunction_GET_GLOBALS(dump_all) != yd) return 0;
    // dump_all's keyword defaults give the default text: only default_style
    // None and sort_keys True matter besides the ones dump_yaml passes; all
    // the emitter options must be None.
    PyObject *defaults = PyFunction_GET_DEFAULTS(dump_all);
    if (!defaults || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 15) return 0;
    for (Py_ssize_t i = 0; i < 15; ++i) {
        PyObject *d = PyTuple_GET_ITEM(defaults, i);
        if (i == 1 || i == 3) continue;  // Dumper and default_flow_style are passed
        if (d != (i == 14 ? Py_True : Py_None)) return 0;
    }
    if (PyFunction_GET_KW_DEFAULTS(dump) || PyFunction_GET_KW_DEFAULTS(dump_all)) return 0;
    PyObject *stringio = dict_get(PyModule_GetDict(io), names.StringIO);
    if (!stringio || !PyType_Check(stringio)) return 0;
    s.yaml = yaml;
    s.yaml_dict = yd;
    s.dump = dump;
    s.dump_all = dump_all;
    s.io = io;
    s.stringio = stringio;

    // YAMLDumper: our class on yaml.SafeDumper, with our two methods.
    PyObject *dumper_obj = module_global(names.g_YAMLDumper);
    if (!dumper_obj) return -1;
    PyObject *safe = dict_get(yd, names.SafeDumper);
    PyObject *rep_mod = dict_get(yd, names.representer);
    if (!rep_mod || !PyModule_CheckExact(rep_mod)) return 0;
    PyObject *safe_rep = dict_get(PyModule_GetDict(rep_mod), names.SafeRepresenter);
    if (!PyType_CheckExact(dumper_obj) || !safe || !safe_rep || !PyType_Check(safe_rep)) return 0;
    PyTypeObject *dumper = reinterpret_cast<PyTypeObject *>(dumper_obj);
    if (dumper->tp_base != reinterpret_cast<PyTypeObject *>(safe) || Py_TYPE(safe) != &PyType_Type)
        return 0;
    {
        object own_dict_ref = type_dict(dumper);
        if (!own_dict_ref.is_valid()) return -1;
        PyObject *own_dict = own_dict_ref.ptr();
        PyObject *inc = dict_get(own_dict, names.increase_indent), *ign = dict_get(own_dict, names.ignore_aliases);
        if (!inc || !ign || !PyInstanceMethod_Check(inc) || !PyInstanceMethod_Check(ign) ||
            !is_native(PyInstanceMethod_GET_FUNCTION(inc)) || !is_native(PyInstanceMethod_GET_FUNCTION(ign)))
            return 0;
    }
    s.dumper = dumper;
    s.reps = type_lookup(dumper, names.yaml_representers);
    s.multi = type_lookup(dumper, names.yaml_multi_representers);
    s.implicit = type_lookup(dumper, names.yaml_implicit_resolvers);
    s.paths = type_lookup(dumper, names.yaml_path_resolvers);
    s.escapes = type_lookup(dumper, names.ESCAPE_REPLACEMENTS);
    s.prefixes = type_lookup(dumper, names.DEFAULT_TAG_PREFIXES);
    for (PyObject *d : {s.reps, s.multi, s.implicit, s.paths, s.escapes, s.prefixes})
        if (!d || !PyDict_CheckExact(d)) return 0;
    if (PyDict_GET_SIZE(s.multi) != 0 || PyDict_GET_SIZE(s.paths) != 0) return 0;

    // The representer table: SafeRepresenter's own entries for the plain
    // types, the module's representers for the rest.
    object safe_rep_dict_ref = type_dict(reinterpret_cast<PyTypeObject *>(safe_rep));
    if (!safe_rep_dict_ref.is_valid()) return -1;
    PyObject *safe_rep_dict = safe_rep_dict_ref.ptr();
    auto lib_entry = [&](PyObject *type, PyObject *method_name) {
        PyObject *entry = dict_get(s.reps, type);
        PyObject *original = dict_get(safe_rep_dict, method_name);
        if (!entry || entry != original || !is_python_function(entry)) return false;
        s.rep_globals = PyFunction_GET_GLOBALS(entry);
        return true;
    };
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) return -1;
    }
    s.datetime_type = PyDateTimeAPI->DateTimeType;
    s.date_type = PyDateTimeAPI->DateType;
    s.timezone_type = Py_TYPE(PyDateTime_TimeZone_UTC);
    auto T = [](PyTypeObject *t) { return reinterpret_cast<PyObject *>(t); };
    if (!lib_entry(T(Py_TYPE(Py_None)), names.represent_none) || !lib_entry(T(&PyBool_Type), names.represent_bool) ||
        !lib_entry(T(&PyLong_Type), names.represent_int) || !lib_entry(T(&PyList_Type), names.represent_list) ||
        !lib_entry(T(&PyTuple_Type), names.represent_list) || !lib_entry(T(&PyDict_Type), names.represent_dict) ||
        !lib_entry(T(&PySet_Type), names.represent_set) || !lib_entry(T(s.date_type), names.represent_date) ||
        !lib_entry(T(s.datetime_type), names.represent_datetime))
        return 0;
    auto own_entry = [&](PyObject *type, PyObject *func_name) {
        PyObject *entry = dict_get(s.reps, type);
        PyObject *bound = dict_get(module_dict, func_name);
        if (!entry || entry != bound || !is_native(entry)) return false;
        return true;
    };
    PyObject *counter = dict_get(module_dict, names.g_ResultCounter);
    PyObject *result = dict_get(module_dict, names.g_TestResult);
    PyObject *attrdict = dict_get(module_dict, names.g_AttrDict);
    if (!counter || !result || !attrdict || !PyType_Check(counter) || !PyType_Check(result) ||
        !PyType_Check(attrdict))
        return 0;
    if (!own_entry(T(&PyUnicode_Type), names.str_representer) || !own_entry(T(&PyFloat_Type), names.float_representer) ||
        !own_entry(T(&PyType_Type), names.type_representer) || !own_entry(Py_None, names.unknown_representer) ||
        !own_entry(counter, names.ResultCounter_representer) || !own_entry(result, names.TestResult_representer) ||
        !own_entry(attrdict, names.AttrDict_representer))
        return 0;
    s.counter = reinterpret_cast<PyTypeObject *>(counter);
    s.result = reinterpret_cast<PyTypeObject *>(result);
    s.attrdict = reinterpret_cast<PyTypeObject *>(attrdict);

    // The node classes: each entry is the class's own to_yaml, bound to it.
    PyTypeObject *nodes[4] = {Campaign_Type, Task_Type, Plugin_Type, Section_Type};
    for (int i = 0; i < 4; ++i) {
        PyTypeObject *t = nodes[i];
        if (!t) return 0;
        PyObject *entry = dict_get(s.reps, T(t));
        if (!entry || !PyCFunction_Check(entry) || PyCFunction_GET_SELF(entry) != T(t)) return 0;
        PyObject *report = type_lookup(t, names.to_report_data);
        if (!report || is_python_function(report) || PyInstanceMethod_Check(report)) return 0;
        s.node_types[i] = t;
    }

    // The implicit resolvers, exactly the safe resolver's.
    {
        // Per first character (ASCII; slot 128: the empty string), the
        // resolvers registered for it, in their order.
        constexpr int kEmpty = 128, kMaxPerKey = static_cast<int>(std::size(kResolvers));
        const ExpectedResolver *expected[kEmpty + 1][kMaxPerKey];
        int counts[kEmpty + 1] = {};
        for (const ExpectedResolver &r : kResolvers) {
            for (const char *c = r.first; *c; ++c) {
                int slot = static_cast<unsigned char>(*c);
                expected[slot][counts[slot]++] = &r;
            }
            if (r.empty_too) expected[kEmpty][counts[kEmpty]++] = &r;
        }
        Py_ssize_t keys = 0;
        for (int count : counts) keys += count != 0;
        if (PyDict_GET_SIZE(s.implicit) != keys) return 0;
        for (int slot = 0; slot <= kEmpty; ++slot) {
            if (!counts[slot]) continue;
            const char text = static_cast<char>(slot);
            object key = own(PyUnicode_FromStringAndSize(&text, slot == kEmpty ? 0 : 1));
            if (!key.is_valid()) return -1;
            PyObject *list = dict_get(s.implicit, key.ptr());
            if (!list || !PyList_CheckExact(list) || PyList_GET_SIZE(list) != counts[slot]) return 0;
            for (int i = 0; i < counts[slot]; ++i) {
                const ExpectedResolver &e = *expected[slot][i];
                PyObject *item = PyList_GET_ITEM(list, i);
                if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return 0;
                if (!str_equals(PyTuple_GET_ITEM(item, 0), e.tag)) return 0;
                PyObject *rx = PyTuple_GET_ITEM(item, 1);
                object pattern = own(PyObject_GetAttr(rx, names.pattern));
                object flags = own(PyObject_GetAttr(rx, names.flags));
                if (!pattern.is_valid() || !flags.is_valid()) return -1;
                if (!str_equals(pattern.ptr(), e.pattern) || !PyLong_CheckExact(flags.ptr()) ||
                    PyLong_AsLong(flags.ptr()) != e.flags)
                    return 0;
            }
        }
    }

    // The emitter's escape and tag prefix tables.
    if (PyDict_GET_SIZE(s.escapes) != static_cast<Py_ssize_t>(std::size(kEscapes))) return 0;
    for (auto &[ch, esc] : kEscapes) {
        object key = own(PyUnicode_FromOrdinal(static_cast<int>(ch)));
        if (!key.is_valid()) return -1;
        PyObject *v = dict_get(s.escapes, key.ptr());
        if (!str_equals(v, esc)) return 0;
    }
    if (PyDict_GET_SIZE(s.prefixes) != 2) return 0;
    for (auto [k, v] : {std::pair{"!", "!"}, std::pair{"tag:yaml.org,2002:", "!!"}}) {
        object key = own(PyUnicode_FromString(k));
        if (!key.is_valid()) return -1;
        PyObject *val = dict_get(s.prefixes, key.ptr());
        if (!str_equals(val, v)) return 0;
    }

    // ReportHeader, unmodified.
    PyObject *header = module_global(names.g_ReportHeader);
    if (!header) return -1;
    if (!ReportHeader_Type || header != T(ReportHeader_Type)) return 0;
    s.header = ReportHeader_Type;
    if (!record_guards(s)) return -1;

    // The options yaml.dump_all hands its Dumper (make_dumper).
    YamlState &state_yaml = state.yaml;
    state_yaml.kw_dumper_options =
        PyTuple_Pack(13, names.default_style, names.default_flow_style, names.canonical, names.indent,
                     names.width, names.allow_unicode, names.line_break, names.encoding, names.version,
                     names.tags, names.explicit_start, names.explicit_end, names.sort_keys);
    if (!state_yaml.kw_dumper_options) return -1;
    s.each_ref([](PyObject *&o) { Py_XINCREF(o); });
    s.ready = true;
    state_yaml.record = s;
    return 1;
}

// What the representers the writer stands in for depend on: checked again
// after Python code has run in the middle of a document.
bool representer_unchanged() { return state.yaml.representer_guards.intact(); }

// Everything the generic route goes through is still as recorded.
bool route_unchanged() { return state.yaml.representer_guards.intact() && state.yaml.route_guards.intact(); }

// ---------------------------------------------------------------------------
// The writer: represents and emits in one pass, in the order the generic
// route's representer and emitter visit the objects.

// A scalar node: tag, text and the style the representer asked for.
struct Scalar {
    y::Tag tag = y::Tag::Str;
    y::Style style = y::Style::Plain;
    y::Text text{1, "", 0};
    object owner;                 // keeps a str text alive
    std::string ascii;            // or holds generated text (or one-byte text)
    std::vector<Py_UCS4> wide;    // or the reshaped lines of a multi-line str

    void set_ascii() { text = y::Text::ascii(ascii); }
};

// Whether the exception now set is one to pass on rather than retry.
bool is_interruption() {
    return PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception);
}

bool exact_long_double();

class Writer {
public:
    explicit Writer(long precision)
        : precision_(precision), exact_long_double_(exact_long_double()),
          results_native_(values::result_readers_native()), counters_native_(values::counter_readers_native()) {}
    // Whether Python code may have run: from then on the writer no longer
    // declines where it can go on by the generic rule, and its errors are
    // the generic route's.
    bool ran() const { return ran_; }
    // Whether it gave up on the document (a step answered -1 with nothing set).
    bool declined() const { return declined_; }
    ~Writer() {
        for (KeyEntry &e : keys_) Py_XDECREF(e.key);
        for (KeyEntry &e : values_) Py_XDECREF(e.key);
        tape_.each([](Op &op) { Py_XDECREF(op.obj); });
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    y::Emitter em;

    int document(PyObject *node);

private:
    long precision_;
    bool exact_long_double_;
    // The framework's result and counter properties may be read natively.
    bool results_native_, counters_native_;
    int depth_ = 0;
    bool ran_ = false, recheck_ = false, declined_ = false;
    // Gives up on the document: the generic route writes it. Only while no
    // Python code has run.
    int decline() {
        declined_ = true;
        return -1;
    }
    // After a call that may have run Python code: the guards are checked
    // again before the next object is represented.
    void python_ran() {
        guard::python_may_have_run();
        ran_ = recheck_ = true;
    }
    void refresh();
    int truth(PyObject *x, bool &is_true);

    // The nodes of the document as the generic route's representer makes
    // them, recorded as the writer goes: if Python code changed the library
    // or a representer half way, the document is finished by the generic
    // rule from there (the dumper's own represent_data for what is left, its
    // serializer and emitter for the text), without running any user code a
    // second time.
    struct Op {
        // kScalar: obj is the scalar's value; kSource: obj is the object the
        // value is made from again if it is needed (precision: for a float).
        enum Kind : unsigned char { kScalar, kSource, kMap, kSeq, kEnd, kNode } kind;
        y::Tag tag;
        bool literal;
        unsigned char precision;
        PyObject *obj;  // held
    };
    // The tape of the running document, in large blocks: recording is a
    // store, and nothing is ever moved.
    class Tape {
    public:
        Tape() = default;
        Tape(const Tape &) = delete;
        Tape &operator=(const Tape &) = delete;
        // The blocks are kept for the next document (a few of them): fresh
        // memory for every document costs as much as writing the tape.
        ~Tape() {
            try {
                while (!blocks_.empty() && spare_.size() < kSpare) {
                    spare_.push_back(std::move(blocks_.back()));
                    blocks_.pop_back();
                }
            } catch (const std::bad_alloc &) {
                // the rest is freed with blocks_
            }
        }
        void push_back(const Op &op) {
            if (used_ == kBlock) {
                if (!spare_.empty()) {
                    blocks_.push_back(std::move(spare_.back()));
                    spare_.pop_back();
                } else {
                    blocks_.emplace_back(new Op[kBlock]);  // left unset until written
                }
                cur_ = blocks_.back().get();
                used_ = 0;
            }
            cur_[used_++] = op;
        }
        size_t size() const { return blocks_.empty() ? 0 : (blocks_.size() - 1) * kBlock + used_; }
        const Op &operator[](size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
        template <class F> void each(F &&f) {
            for (size_t b = 0; b < blocks_.size(); ++b)
                for (size_t i = 0, n = b + 1 < blocks_.size() ? kBlock : used_; i < n; ++i) f(blocks_[b][i]);
        }

    private:
        static constexpr size_t kBlock = 4096;
        static constexpr size_t kSpare = 64;  // 4 MiB at most
        static inline std::vector<std::unique_ptr<Op[]>> spare_;
        std::vector<std::unique_ptr<Op[]>> blocks_;
        Op *cur_ = nullptr;
        size_t used_ = kBlock;
    };
    Tape tape_;
    ReportPairs::Pool pairs_;
    bool emit_ = true;      // the native emitter still writes the text
    bool generic_ = false;  // the representers changed: the rest by the dumper's own
    object stream_, dumper_;
    void record(Op::Kind kind, y::Tag tag, bool literal = false, PyObject *obj = nullptr) {
        tape_.push_back({kind, tag, literal, static_cast<unsigned char>(precision_), obj});
    }
    void record_scalar(const Scalar &sc, PyObject *source);
    int make_dumper();
    int by_library(PyObject *o);
    int hand_over(PyObject *o);
    int mapping_by_library(PyObject *items);
    int sorted_by_library(PyObject *items);
    PyObject *library_node(size_t &i, PyObject *ns);

public:
    // The text by the library, from the recorded nodes (a new reference, or
    // nullptr with the exception set).
    PyObject *library_text();
    bool by_library_only() const { return !emit_; }

private:

    // Simple str keys as they were rendered, by identity: every node's
    // mapping repeats the same key objects. A simple key never folds, so its
    // text does not depend on where it stands. The entries hold their keys,
    // so an address is not reused while the writer runs.
    struct KeyEntry {
        PyObject *key = nullptr;
        std::string text;
    };
    static constexpr size_t kKeySlots = 256;
    KeyEntry keys_[kKeySlots];
    // Likewise str values in a style that cannot fold (plain or single
    // quoted, without blanks); every value follows an indicator.
    KeyEntry values_[kKeySlots];
    bool value_single_[kKeySlots] = {};
    enum : unsigned char { kSeen, kRendered };
    unsigned char value_state_[kKeySlots] = {};
    void str_value(PyObject *o);
    static size_t key_slot(PyObject *k) { return (reinterpret_cast<uintptr_t>(k) >> 4) % kKeySlots; }
    int key(PyObject *k);

    // Containers nested deeper than this are left to the generic route,
    // which may run out of Python recursion earlier than a native walk.
    static int max_depth() {
        int limit = Py_GetRecursionLimit() / 10;
        return limit < 100 ? limit : 100;
    }

    // One level of the writer's recursion, under the shared recursion guard
    // (the C stack measured as well as the interpreter's counter); refused
    // (not ok(), RecursionError set) at its limit. Deeper than max_depth()
    // the generic rule takes over (value()).
    struct Nested {
        Writer &w;
        RecursionGuard level{" while writing YAML"};
        explicit Nested(Writer &wr) : w(wr) { ++w.depth_; }
        ~Nested() { --w.depth_; }
        bool ok() const { return level.ok(); }
    };

    int scalar_of(PyObject *o, Scalar &sc);
    void str_scalar(PyObject *o, Scalar &sc);
    int float_text(PyObject *o, Scalar &sc);
    int value(PyObject *o, bool root = false);
    int mapping(y::Tag tag, std::vector<std::pair<object, object>> &pairs);
    int sequence(PyObject *seq);
    int node(PyObject *o);
    int sorted_items(std::vector<std::pair<object, object>> &pairs, bool distinct = true);
    int items_of(PyObject *iterable, std::vector<std::pair<object, object>> &pairs, object &listed);
    int unknown(PyObject *o);
    bool repr_runs_no_code(PyObject *o);
};

// str_representer: a text with a line feed loses the white space at its line
// ends and asks for the literal style.
void Writer::str_scalar(PyObject *o, Scalar &sc) {
    sc.tag = y::Tag::Str;
    sc.owner = ref(o);
    sc.text = y::Text::of(o);
    sc.style = y::Style::Plain;
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    if (PyUnicode_FindChar(o, '\n', 0, n, 1) < 0) return;
    int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    // One byte per character stays one byte (in `ascii`, which then holds
    // Latin-1), wider text goes to `wide`.
    bool narrow = kind == PyUnicode_1BYTE_KIND;
    if (narrow)
        sc.ascii.reserve(static_cast<size_t>(n));
    else
        sc.wide.reserve(static_cast<size_t>(n));
    auto push = [&](Py_UCS4 ch) {
        if (narrow)
            sc.ascii.push_back(static_cast<char>(ch));
        else
            sc.wide.push_back(ch);
    };
    Py_ssize_t line_start = 0;
    for (Py_ssize_t i = 0; i <= n; ++i) {
        if (i < n && PyUnicode_READ(kind, data, i) != '\n') continue;
        Py_ssize_t end = i;
        while (end > line_start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
        for (Py_ssize_t k = line_start; k < end; ++k) push(PyUnicode_READ(kind, data, k));
        if (i < n) push('\n');
        line_start = i + 1;
    }
    if (narrow)
        sc.text = {1, sc.ascii.data(), static_cast<Py_ssize_t>(sc.ascii.size())};
    else
        sc.text = {4, sc.wide.data(), static_cast<Py_ssize_t>(sc.wide.size())};
    sc.style = y::Style::Literal;
}

// float_representer: str(round(x, FLOAT_PRECISION)).
// Whether long double arithmetic runs with its full 64-bit significand and
// rounds to nearest right now (a library may have lowered the x87 precision
// or changed the rounding mode); checked once per document.
bool exact_long_double() {
    volatile long double one = 1.0L;
    volatile long double eps = std::numeric_limits<long double>::epsilon();
    return std::numeric_limits<long double>::digits >= 64 && one + eps != one && one + eps / 2 == one &&
           std::fegetround() == FE_TONEAREST;
}

// str(round(x, p)) for 0 <= p <= 3 and |x| < 1e9, or false. x * 10**p is
// exact in a 64-bit significand (53 + 10 bits), so rounding it to an integer
// ties-to-even rounds x correctly, and n / 10**p in double is the nearest
// double to the decimal n * 10**-p, as round() makes it. Below 1e9 doubles
// are far denser than 10**-p, so the shortest text that reads back as that
// double is the decimal itself with its trailing zeros dropped (one kept).
bool short_rounded_text(double x, long p, std::string &out) {
    if constexpr (std::numeric_limits<long double>::digits < 64) {
        return false;
    } else {
        if (p > 3 || !(std::fabs(x) < 1e9)) return false;
        static constexpr int kScale[] = {1, 10, 100, 1000};
        long scale = kScale[p];
        long double n = std::rintl(static_cast<long double>(x) * scale);  // to nearest, ties to even
        double r = static_cast<double>(n) / static_cast<double>(scale);
        long long m = static_cast<long long>(n < 0 ? -n : n);
        char buf[40];
        char *q = buf;
        if (std::signbit(r)) *q++ = '-';
        auto res = std::to_chars(q, buf + sizeof buf, m / scale);
        q = res.ptr;
        *q++ = '.';
        long frac = static_cast<long>(m % scale);
        int digits = static_cast<int>(p);
        char fd[4];
        for (int i = digits - 1; i >= 0; --i) {
            fd[i] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        while (digits > 1 && fd[digits - 1] == '0') --digits;
        if (digits == 0) fd[digits++] = '0';
        std::memcpy(q, fd, static_cast<size_t>(digits));
        q += digits;
        out.assign(buf, q);
        return true;
    }
}

// Declined where round() raises (the dumper's own float_representer then
// raises it).
int Writer::float_text(PyObject *o, Scalar &sc) {
    sc.tag = y::Tag::Float;
    double x = PyFloat_AS_DOUBLE(o);
    if (exact_long_double_ && short_rounded_text(x, precision_, sc.ascii)) {
        sc.set_ascii();
        return 1;
    }
    double r = x;
    if (std::isfinite(x)) {
        // The digits of format(x, '.Nf') are those round() derives its value
        // from (both correctly rounded, ties to even).
        char *fixed = PyOS_double_to_string(x, 'f', static_cast<int>(precision_), 0, nullptr);
        if (!fixed) return -1;
        r = PyOS_string_to_double(fixed, nullptr, nullptr);
        PyMem_Free(fixed);
        if (r == -1.0 && PyErr_Occurred()) return -1;
        if (!std::isfinite(r)) return 0;  // round() raises OverflowError there
    }
    char *text = PyOS_double_to_string(r, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) return -1;
    std::unique_ptr<char, void (*)(void *)> hold(text, PyMem_Free);
    sc.ascii = text;
    sc.set_ascii();
    return 1;
}

// Zero-padded decimal digits.
char *put_digits(char *p, int v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

// YYYY-MM-DD of a date or date-time (years 1 to 9999).
char *put_date(char *p, PyObject *o) {
    p = put_digits(p, PyDateTime_GET_YEAR(o), 4);
    *p++ = '-';
    p = put_digits(p, PyDateTime_GET_MONTH(o), 2);
    *p++ = '-';
    return put_digits(p, PyDateTime_GET_DAY(o), 2);
}

// The scalar node of an object that the representer table writes as one:
// done with sc filled in; declined for everything else, and for the few such
// objects whose scalar this writer does not make itself (a date-time in a
// zone of its own, a float round() cannot round), which the dumper's own
// representer makes.
int Writer::scalar_of(PyObject *o, Scalar &sc) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyUnicode_Type) {
        str_scalar(o, sc);
    } else if (o == Py_None) {
        sc.tag = y::Tag::Null;
        sc.text = y::Text::ascii("null");
    } else if (t == &PyBool_Type) {
        sc.tag = y::Tag::Bool;
        sc.text = y::Text::ascii(o == Py_True ? "true" : "false");
    } else if (t == &PyLong_Type) {
        sc.tag = y::Tag::Int;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, v);
            sc.ascii.assign(buf, res.ptr);
            sc.set_ascii();
        } else {
            if (PyErr_Occurred()) return -1;
            sc.owner = own(PyObject_Str(o));
            if (!sc.owner.is_valid()) return -1;
            sc.text = y::Text::of(sc.owner.ptr());
        }
    } else if (t == &PyFloat_Type) {
        return float_text(o, sc);
    } else if (t == state.yaml.record.datetime_type) {
        sc.tag = y::Tag::Timestamp;
        PyObject *tz = PyDateTime_DATE_GET_TZINFO(o);
        if (tz == Py_None) {
            // isoformat(' '): microseconds only when there are some.
            char buf[32];
            char *p = put_date(buf, o);
            *p++ = ' ';
            p = put_digits(p, PyDateTime_DATE_GET_HOUR(o), 2);
            *p++ = ':';
            p = put_digits(p, PyDateTime_DATE_GET_MINUTE(o), 2);
            *p++ = ':';
            p = put_digits(p, PyDateTime_DATE_GET_SECOND(o), 2);
            if (int us = PyDateTime_DATE_GET_MICROSECOND(o)) {
                *p++ = '.';
                p = put_digits(p, us, 6);
            }
            sc.ascii.assign(buf, p);
            sc.set_ascii();
        } else {
            // A fixed-offset zone formats itself without running user code;
            // another zone's utcoffset() is its own code.
            if (Py_TYPE(tz) != state.yaml.record.timezone_type) return 0;
            sc.owner = own(PyObject_CallMethodOneArg(o, names.isoformat, names.space));
            if (!sc.owner.is_valid()) return -1;
            if (!PyUnicode_CheckExact(sc.owner.ptr())) return 0;
            sc.text = y::Text::of(sc.owner.ptr());
        }
    } else if (t == state.yaml.record.date_type) {
        sc.tag = y::Tag::Timestamp;
        char buf[16];
        sc.ascii.assign(buf, put_date(buf, o));
        sc.set_ascii();
    } else if (t == &PyType_Type) {
        // type_representer: repr of a class, never reshaped. A class whose
        // metaclass is not plain `type` has no entry and is not here.
        sc.owner = own(PyObject_Repr(o));
        if (!sc.owner.is_valid()) return -1;
        sc.tag = y::Tag::Str;
        sc.text = y::Text::of(sc.owner.ptr());
    } else {
        return 0;
    }
    return 1;
}

// (key, value) pairs of a mapping, or of what an items() gave, in iteration
// order. The latter is listed first, as list(items()) lists it; declined when
// its items are not all pairs (tuples of two), with that list in `listed`
// for the dumper's own represent_mapping, which unpacks them one by one.
int Writer::items_of(PyObject *iterable, std::vector<std::pair<object, object>> &pairs, object &listed) {
    if (PyDict_CheckExact(iterable)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        pairs.reserve(static_cast<size_t>(PyDict_GET_SIZE(iterable)));
        while (PyDict_Next(iterable, &pos, &k, &v)) pairs.emplace_back(ref(k), ref(v));
        return 1;
    }
    object list = own(PySequence_List(iterable));
    if (!list.is_valid()) return -1;
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    pairs.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(list.ptr(), i);
        if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) {
            pairs.clear();
            listed = std::move(list);
            return 0;
        }
        pairs.emplace_back(ref(PyTuple_GET_ITEM(item, 0)), ref(PyTuple_GET_ITEM(item, 1)));
    }
    return 1;
}

// sorted(mapping.items()), keeping the order when the items do not compare
// (TypeError), as represent_mapping does. distinct: no two keys are equal
// (a dict's), so that the items' order is their keys' alone.
int Writer::sorted_items(std::vector<std::pair<object, object>> &pairs, bool distinct) {
    if (pairs.size() < 2) return 0;
    // Equal keys let the values' comparisons decide, which may run code.
    if (!distinct) python_ran();
    bool all_str = distinct;
    for (auto &p : pairs) {
        PyTypeObject *t = Py_TYPE(p.first.ptr());
        if (t != &PyUnicode_Type) all_str = false;
        // Keys are compared by the host's sort; only keys whose comparison
        // runs no user code and that are written as simple scalars.
        if (!(t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
              p.first.ptr() == Py_None || t == state.yaml.record.datetime_type || t == state.yaml.record.date_type))
            python_ran();  // their comparisons may run code: the host's sort below runs them
    }
    if (all_str) {
        // Distinct str keys: the tuple comparison decides on the keys alone.
        std::sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) {
            return PyUnicode_Compare(a.first.ptr(), b.first.ptr()) < 0;
        });
        return 0;
    }
    object list = own(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    if (!list.is_valid()) return -1;
    for (size_t i = 0; i < pairs.size(); ++i) {
        PyObject *item = PyTuple_Pack(2, pairs[i].first.ptr(), pairs[i].second.ptr());
        if (!item) return -1;
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    if (PyList_Sort(list.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
        PyObject *item = PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i));
        pairs[i] = {ref(PyTuple_GET_ITEM(item, 0)), ref(PyTuple_GET_ITEM(item, 1))};
    }
    return 0;
}

int Writer::mapping(y::Tag tag, std::vector<std::pair<object, object>> &pairs) {
    Nested guard(*this);
    if (!guard.ok()) return -1;
    record(Op::kMap, tag);
    long saved = 0;
    if (emit_) {
        em.collection_tag(tag);
        if (!pairs.empty()) saved = em.begin_block();
    }
    for (auto &[k, v] : pairs) {
        if (key(k.ptr()) < 0) return -1;
        if (value(v.ptr()) < 0) return -1;
    }
    if (emit_) {
        if (pairs.empty())
            em.empty_mapping();
        else
            em.end_block(saved);
    }
    record(Op::kEnd, tag);
    return 0;
}

// A mapping key and what follows it up to its value.
int Writer::key(PyObject *k) {
    if (recheck_) refresh();
    if (generic_) return by_library(k);
    KeyEntry *entry = nullptr;
    if (emit_ && Py_IS_TYPE(k, &PyUnicode_Type)) {
        entry = &keys_[key_slot(k)];
        if (entry->key == k) {
            // A simple key: a single line, no style asked for.
            record(Op::kScalar, y::Tag::Str, false, Py_NewRef(k));
            em.key_indent();
            em.rendered_key(entry->text);
            em.simple_value();
            return 0;
        }
    }
    Scalar sc;
    int made = scalar_of(k, sc);
    // A collection or an unknown object as a key: the library's own.
    if (made < 0) return -1;
    if (made == 0) return hand_over(k);
    record_scalar(sc, k);
    if (!emit_) return 0;
    em.key_indent();
    y::Analysis a = y::analyze_scalar(sc.text);
    if (!y::Emitter::is_simple_key(sc.tag, sc.text, a)) {
        em.complex_key();
        em.scalar(sc.tag, sc.text, sc.style, false, false, &a);
        em.complex_value();
        return 0;
    }
    size_t from = em.out.size();
    em.scalar(sc.tag, sc.text, sc.style, true, false, &a);
    if (entry) {
        Py_XSETREF(entry->key, Py_NewRef(k));
        entry->text.assign(em.out.data() + from, em.out.size() - from);
    }
    em.simple_value();
    return 0;
}

int Writer::sequence(PyObject *seq) {
    Nested guard(*this);
    if (!guard.ok()) return -1;
    object hold = ref(seq);
    bool is_list = PyList_CheckExact(seq);
    Py_ssize_t n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
    record(Op::kSeq, y::Tag::Seq);
    long saved = 0;
    if (emit_ && n != 0) saved = em.begin_block();
    // The library iterates the live list: re-read its size at every step.
    Py_ssize_t i = 0;
    for (; i < (is_list ? PyList_GET_SIZE(seq) : n); ++i) {
        object item = ref(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
        if (emit_) em.item();
        if (value(item.ptr()) < 0) return -1;
    }
    if (emit_) {
        if (n == 0)
            em.empty_sequence();
        else
            em.end_block(saved);
    }
    record(Op::kEnd, y::Tag::Seq);
    return 0;
}

// to_yaml: the pairs of to_report_data(), in their order. The mapping is
// built whole first, then its items view is walked live, as the generic
// route's represent_mapping walks it: a change of its size meanwhile raises
// the host's RuntimeError there too.
int Writer::node(PyObject *o) {
    Nested guard(*this);
    if (!guard.ok()) return -1;
    {
        // The native to_report_data's entries, taken whole first: nobody
        // else holds that dictionary, so its live view is this snapshot. It
        // may run code too (VALUE_IGNORE's comparisons).
        ReportPairs &pairs = pairs_.enter();
        struct Level {
            ReportPairs::Pool &pool;
            ~Level() { pool.leave(); }
        } level{pairs_};
        bool ran = false;
        guard::Outcome r = pairs.collect(o, ran);
        if (ran || !r.is_done()) python_ran();
        if (r.is_error()) return -1;
        if (r.is_done()) {
            record(Op::kMap, y::Tag::Map);
            long saved = 0;
            if (emit_) {
                em.collection_tag(y::Tag::Map);
                if (pairs.size()) saved = em.begin_block();
            }
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                if (key(pairs.key(i)) < 0) return -1;
                if (value(pairs.value(i)) < 0) return -1;
            }
            if (emit_) {
                if (pairs.size())
                    em.end_block(saved);
                else
                    em.empty_mapping();
            }
            record(Op::kEnd, y::Tag::Map);
            return 0;
        }
    }
    object report = own(PyObject_CallMethodNoArgs(o, names.to_report_data));
    if (!report.is_valid()) return -1;
    object view = own(PyObject_CallMethodNoArgs(report.ptr(), names.items));
    if (!view.is_valid()) return -1;
    // represent_mapping walks what has no items() of its own as it is; what
    // else items() gave, the dumper's own represent_mapping takes from here
    // (Python code has run: to_report_data).
    PyTypeObject *vt = Py_TYPE(view.ptr());
    if (vt != &PyDictItems_Type && vt != &PyList_Type && vt != &PyTuple_Type) return mapping_by_library(view.ptr());
    object it = own(PyObject_GetIter(view.ptr()));
    if (!it.is_valid()) return -1;
    record(Op::kMap, y::Tag::Map);
    // The entries stream in: an empty mapping is only known at the end
    // (begin_block writes nothing).
    long saved = 0;
    if (emit_) {
        em.collection_tag(y::Tag::Map);
        saved = em.begin_block();
    }
    long entries = 0;
    while (PyObject *item = PyIter_Next(it.ptr())) {
        object hold = own(item);
        if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) {
            // Unpacked as represent_mapping unpacks it, which may iterate it
            // (its code) or raise the host's error for what is no pair.
            python_ran();
            hold = own(rules::unpack_pair(item));
            if (!hold.is_valid()) return -1;
        }
        object k = ref(PyTuple_GET_ITEM(hold.ptr(), 0)), v = ref(PyTuple_GET_ITEM(hold.ptr(), 1));
        hold = object();
        if (key(k.ptr()) < 0) return -1;
        if (value(v.ptr()) < 0) return -1;
        ++entries;
    }
    if (PyErr_Occurred()) return -1;
    if (emit_) {
        em.end_block(saved);
        if (entries == 0) em.empty_mapping();
    }
    record(Op::kEnd, y::Tag::Map);
    return 0;
}

// The fallback entry writes {"type": <class>, "repr": repr(o)}, sorted.
// Whether that repr runs no user code: exceptions with plain arguments and
// subclasses of str, int and float that keep the base repr.
bool Writer::repr_runs_no_code(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if (Py_TYPE(t) != &PyType_Type) return false;
    if (PyExceptionInstance_Check(o)) {
        if (t->tp_repr != reinterpret_cast<PyTypeObject *>(PyExc_BaseException)->tp_repr) return false;
        // The repr reads the arguments from the object itself, whatever an
        // `args` attribute of the class may say.
        PyObject *args = reinterpret_cast<PyBaseExceptionObject *>(o)->args;
        if (!args || !PyTuple_CheckExact(args)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
            PyObject *a = PyTuple_GET_ITEM(args, i);
            PyTypeObject *at = Py_TYPE(a);
            if (!(at == &PyUnicode_Type || at == &PyLong_Type || at == &PyFloat_Type || at == &PyBool_Type ||
                  a == Py_None))
                return false;
        }
        return true;
    }
    if (PyUnicode_Check(o)) return t->tp_repr == PyUnicode_Type.tp_repr;
    if (PyLong_Check(o)) return t->tp_repr == PyLong_Type.tp_repr;
    if (PyFloat_Check(o)) return t->tp_repr == PyFloat_Type.tp_repr;
    return false;
}

int Writer::unknown(PyObject *o) {
    Nested guard(*this);
    if (!guard.ok()) return -1;
    object type = ref(reinterpret_cast<PyObject *>(Py_TYPE(o)));
    object text = own(PyObject_Repr(o));
    if (!text.is_valid()) return -1;
    record(Op::kMap, y::Tag::Map);
    long saved = 0;
    if (emit_) {
        em.collection_tag(y::Tag::Map);
        saved = em.begin_block();
    }
    // "repr" sorts before "type".
    if (key(names.repr) < 0) return -1;
    if (value(text.ptr()) < 0) return -1;
    if (key(names.type) < 0) return -1;
    if (value(type.ptr()) < 0) return -1;
    if (emit_) em.end_block(saved);
    record(Op::kEnd, y::Tag::Map);
    return 0;
}

void Writer::str_value(PyObject *o) {
    size_t slot = key_slot(o);
    KeyEntry &entry = values_[slot];
    if (emit_ && entry.key == o && value_state_[slot] == kRendered) {
        record(Op::kScalar, y::Tag::Str, false, Py_NewRef(o));  // a single line
        em.rendered_value(entry.text, value_single_[slot]);
        return;
    }
    Scalar sc;
    str_scalar(o, sc);
    record_scalar(sc, o);
    if (!emit_) return;
    size_t from = em.out.size();
    y::Style style = em.scalar(sc.tag, sc.text, sc.style, false);
    if ((style == y::Style::Plain || style == y::Style::Single) && PyUnicode_IS_ASCII(o) &&
        !std::memchr(PyUnicode_DATA(o), ' ', static_cast<size_t>(PyUnicode_GET_LENGTH(o)))) {
        // Kept at the second sighting only: most texts are written once.
        if (entry.key == o) {
            entry.text.assign(em.out.data() + from, em.out.size() - from);
            value_single_[slot] = style == y::Style::Single;
            value_state_[slot] = kRendered;
        } else {
            Py_XSETREF(entry.key, Py_NewRef(o));
            value_state_[slot] = kSeen;
        }
    }
}

// The truth of a result's reason or data; other than that of the usual
// kinds, it may run code.
int Writer::truth(PyObject *x, bool &is_true) {
    if (!(x == Py_None || PyUnicode_CheckExact(x) || PyDict_CheckExact(x) || PyList_CheckExact(x))) python_ran();
    int t = PyObject_IsTrue(x);
    if (t < 0) return -1;
    is_true = t != 0;
    return 0;
}

void Writer::refresh() {
    recheck_ = false;
    // A representer changed half way: the rest by the dumper's own.
    if (!representer_unchanged()) {
        generic_ = true;
        return;
    }
    // A precision the writer does not round by, or none (float_representer
    // then raises NameError at the next float): the rest by the dumper's own.
    PyObject *precision = module_global(names.g_FLOAT_PRECISION);
    long p = precision && PyLong_CheckExact(precision) ? PyLong_AsLong(precision) : -1;
    if (p < 0 || p > 17) {
        PyErr_Clear();
        generic_ = true;
        return;
    }
    precision_ = p;
    results_native_ = values::result_readers_native();
    counters_native_ = values::counter_readers_native();
}

int Writer::value(PyObject *o, bool root) {
    if (recheck_) refresh();
    // Near the recursion limit only the library can tell where it falls:
    // before any Python code has run it writes the document, after it the
    // rest from here.
    if (generic_ || depth_ >= max_depth()) return hand_over(o);
    if (Py_IS_TYPE(o, &PyUnicode_Type) && !root) {
        str_value(o);
        return 0;
    }
    {
        Scalar sc;
        int made = scalar_of(o, sc);
        if (made < 0) return -1;
        if (made) {
            record_scalar(sc, o);
            if (emit_) em.scalar(sc.tag, sc.text, sc.style, false, root);
            return 0;
        }
        // Not made: a collection or another object (below), or a scalar
        // the writer does not make (handed over below as the table's).
    }
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyList_Type || t == &PyTuple_Type) {
        return sequence(o);
    } else if (t == &PyDict_Type || t == state.yaml.record.attrdict) {
        std::vector<std::pair<object, object>> pairs;
        bool distinct = true;
        if (t == &PyDict_Type) {
            object unused;
            if (items_of(o, pairs, unused) < 0) return -1;
        } else {
            // An attribute dictionary's items() is the dict's own unless the
            // class was given another.
            if (type_lookup(t, names.items) != type_lookup(&PyDict_Type, names.items)) {
                python_ran();
                distinct = false;
            }
            object items = own(PyObject_CallMethodNoArgs(o, names.items));
            if (!items.is_valid()) return -1;
            object listed;
            int got = items_of(items.ptr(), pairs, listed);
            if (got < 0) return -1;
            if (got == 0) return sorted_by_library(listed.ptr());
        }
        if (sorted_items(pairs, distinct) < 0) return -1;
        return mapping(y::Tag::Map, pairs);
    } else if (t == state.yaml.record.node_types[0] || t == state.yaml.record.node_types[1] || t == state.yaml.record.node_types[2] ||
               t == state.yaml.record.node_types[3]) {
        return node(o);
    } else if (t == state.yaml.record.result) {
        // {"value": ..., "reason": ... if truthy, "data": ... if truthy}, sorted.
        // Read in the generic order: value, reason, the reason's truth, data,
        // the data's truth; a property or truth that runs code may change
        // what the next read finds.
        object v, reason, data;
        PyObject *slots[3];
        bool from_slots = results_native_ && values::result_slots(o, &slots[0], &slots[1], &slots[2]);
        if (from_slots) {
            v = own(slots[0]);
            reason = own(slots[1]);
            data = own(slots[2]);
        } else {
            python_ran();
            v = own(PyObject_GetAttr(o, names.value));
            if (!v.is_valid()) return -1;
            reason = own(PyObject_GetAttr(o, names.reason));
            if (!reason.is_valid()) return -1;
        }
        bool has_reason = false, has_data = false;
        if (truth(reason.ptr(), has_reason) < 0) return -1;
        if (recheck_) {
            refresh();
            from_slots = from_slots && results_native_;
        }
        if (!from_slots) {
            python_ran();
            data = own(PyObject_GetAttr(o, names.data));
            if (!data.is_valid()) return -1;
        }
        if (truth(data.ptr(), has_data) < 0) return -1;
        std::vector<std::pair<object, object>> pairs;
        if (has_data) pairs.emplace_back(ref(names.data), data);
        if (has_reason) pairs.emplace_back(ref(names.reason), reason);
        pairs.emplace_back(ref(names.value), v);
        return mapping(y::Tag::Map, pairs);
    } else if (t == state.yaml.record.counter) {
        // list(items()), then the two properties, then the counter's rule
        // (yaml/rules.h). The framework's items() is its data's: read
        // natively while it is the one recorded at import and the data a
        // plain dict; otherwise through the call.
        std::vector<std::pair<object, object>> pairs;
        object data, listed;
        if (state.yaml.counter_items_known && state.yaml.counter_items.intact()) {
            data = own(PyObject_GetAttr(o, names.data));
            if (!data.is_valid()) return -1;
            if (!PyDict_CheckExact(data.ptr())) data = object();
        }
        if (data.is_valid()) {
            if (items_of(data.ptr(), pairs, listed) < 0) return -1;
        } else {
            python_ran();
            object items = own(PyObject_CallMethodNoArgs(o, names.items));
            if (!items.is_valid()) return -1;
            // Not all pairs: the items, in `listed`.
            if (items_of(items.ptr(), pairs, listed) < 0) return -1;
        }
        if (recheck_) refresh();
        PyObject *totals[2];
        guard::Outcome got = counters_native_ ? values::counter_totals(o, &totals[0], &totals[1])
                                              : guard::Outcome::declined();
        if (got.is_error()) return -1;
        const bool native = got.is_done();
        object native_totals[2];
        if (native) {
            native_totals[0] = own(totals[0]);
            native_totals[1] = own(totals[1]);
        } else {
            python_ran();
        }
        PyObject *keys[2] = {names.total, names.success_rate};
        object computed[2];
        for (int i = 0; i < 2; ++i) {
            computed[i] = native ? native_totals[i] : own(PyObject_GetAttr(o, keys[i]));
            if (!computed[i].is_valid()) return -1;
        }
        // The counter's representer hands the pairs the rule makes of that
        // list to represent_mapping (unpacking them may run their code).
        if (listed.is_valid()) {
            python_ran();
            object made = own(rules::counter_pairs(listed.ptr(), computed[0].ptr(), computed[1].ptr()));
            if (!made.is_valid()) return -1;
            return mapping_by_library(made.ptr());
        }
        // The same rule on the pairs at hand: a key that is the counter's
        // total or success rate holds the computed value in its place.
        bool held[2] = {false, false};
        for (auto &[k, v] : pairs) {
            PyTypeObject *kt = Py_TYPE(k.ptr());
            // Hashing and comparing other keys may run their code.
            if (!(kt == &PyUnicode_Type || kt == &PyLong_Type || kt == &PyFloat_Type || kt == &PyBool_Type ||
                  k.ptr() == Py_None))
                python_ran();
            int entry = rules::counter_entry(k.ptr());
            if (entry < 0) return -1;
            if (entry) {
                held[entry - 1] = true;
                v = computed[entry - 1];
            }
        }
        for (int i = 0; i < 2; ++i)
            if (!held[i]) pairs.emplace_back(ref(keys[i]), computed[i]);
        return mapping(y::Tag::Map, pairs);
    } else if (t == &PySet_Type) {
        // represent_set: a mapping of the members to None, tagged !!set.
        std::vector<std::pair<object, object>> pairs;
        object it = own(PyObject_GetIter(o));
        if (!it.is_valid()) return -1;
        while (PyObject *item = PyIter_Next(it.ptr())) pairs.emplace_back(own(item), ref(Py_None));
        if (PyErr_Occurred()) return -1;
        if (sorted_items(pairs) < 0) return -1;
        return mapping(y::Tag::Set, pairs);
    } else {
        // Anything else without an entry of its own goes to
        // unknown_representer; its repr may run code.
        int in_table = PyDict_Contains(state.yaml.record.reps, reinterpret_cast<PyObject *>(t));
        if (in_table < 0) return -1;
        // An entry this writer does not stand in for (bytes, or a scalar
        // scalar_of declined).
        if (in_table) return hand_over(o);
        if (!repr_runs_no_code(o)) python_ran();
        return unknown(o);
    }
}

int Writer::document(PyObject *node) {
    // ReportHeader(node).as_dict() is {"version": VERSION, "report": node};
    // its keys sort as "report", "version".
    PyObject *version = module_global(names.g_VERSION);
    if (!version) return -1;
    object keep_version = ref(version);
    std::vector<std::pair<object, object>> pairs;
    pairs.emplace_back(ref(names.report), ref(node));
    pairs.emplace_back(ref(names.version), keep_version);
    if (mapping(y::Tag::Map, pairs) < 0) return -1;
    if (emit_) {
        em.finish();
        if (em.failed) {
            // The native emitter met what it cannot write (never expected:
            // its analysis sends such text to the double-quoted writer).
            // Before any Python code has run the generic route writes the
            // document; after it the library writes the text from the
            // recorded nodes, running none of that code again.
            if (!ran_) return decline();
            emit_ = false;
        }
        // The library writes the text after every representer has run: code
        // that changed it meanwhile changes the whole text.
        if (ran_ && !route_unchanged()) emit_ = false;
    }
    return 0;
}

// A scalar node: its tag, whether the literal style was asked for, and its
// value (the representer's text).
void Writer::record_scalar(const Scalar &sc, PyObject *source) {
    if (PyUnicode_Check(source) && sc.text.data == PyUnicode_DATA(source) &&
        sc.text.len == PyUnicode_GET_LENGTH(source))
        record(Op::kScalar, sc.tag, sc.style == y::Style::Literal, Py_NewRef(source));
    else if (sc.owner.is_valid() && !PyUnicode_Check(source) && sc.text.data == PyUnicode_DATA(sc.owner.ptr()))
        record(Op::kScalar, sc.tag, false, Py_NewRef(sc.owner.ptr()));  // a text the writer got by a call
    else
        record(Op::kSource, sc.tag, sc.style == y::Style::Literal, Py_NewRef(source));
}

// The dumper dump_all makes (stream, options), opened.
int Writer::make_dumper() {
    if (dumper_.is_valid()) return 0;
    python_ran();
    const YamlState &yaml = state.yaml;
    stream_ = own(PyObject_CallNoArgs(yaml.record.stringio));
    if (!stream_.is_valid()) return -1;
    // Dumper(stream, default_style=None, default_flow_style=False, ...,
    // sort_keys=True), every other option None (kw_dumper_options).
    PyObject *args[] = {stream_.ptr(), Py_None, Py_False, Py_None, Py_None, Py_None, Py_None, Py_None,
                        Py_None,       Py_None, Py_None,  Py_None, Py_None, Py_True};
    dumper_ = own(PyObject_Vectorcall(reinterpret_cast<PyObject *>(yaml.record.dumper), args, 1,
                                      yaml.kw_dumper_options));
    if (!dumper_.is_valid()) return -1;
    object r = own(call_method0(dumper_.ptr(), names.open));
    return r.is_valid() ? 0 : -1;
}

// The node the dumper's own representer makes for o. That runs whatever
// code o's representation runs: the guards are checked again after it.
int Writer::by_library(PyObject *o) {
    if (make_dumper() < 0) return -1;
    emit_ = false;
    python_ran();
    PyObject *node = call_method1(dumper_.ptr(), names.represent_data, o);
    if (!node) return -1;
    record(Op::kNode, y::Tag::Map, false, node);
    return 0;
}

// What the writer does not stand in for: before any Python code has run the
// generic route writes the whole document (declined); after it, so that no
// code runs twice, the dumper's own representer represents o and the writer
// goes on from there.
int Writer::hand_over(PyObject *o) {
    if (!ran_) return decline();
    return by_library(o);
}

// The node the dumper's own represent_mapping makes of these items, as a
// representer hands them over (the tag read at the call, as the module's
// representers read it): the generic rule from here on for items the writer
// has taken from code that must not run again.
int Writer::mapping_by_library(PyObject *items) {
    if (make_dumper() < 0) return -1;
    emit_ = false;
    python_ran();
    PyObject *tag = module_global(names.g_YAML_MAP);
    if (!tag) return -1;
    object keep_tag = ref(tag);
    PyObject *args[] = {dumper_.ptr(), keep_tag.ptr(), items};
    PyObject *node =
        PyObject_VectorcallMethod(names.represent_mapping, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!node) return -1;
    record(Op::kNode, y::Tag::Map, false, node);
    return 0;
}

// represent_mapping of a mapping whose items() gave these items (listed):
// sorted(items) unless they do not compare (TypeError), then the rest by
// the library.
int Writer::sorted_by_library(PyObject *items) {
    object sorted = own(PySequence_List(items));
    if (!sorted.is_valid()) return -1;
    if (PyList_Sort(sorted.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
        PyErr_Clear();
        sorted = ref(items);
    }
    return mapping_by_library(sorted.ptr());
}

const char *tag_uri(y::Tag t) {
    switch (t) {
    case y::Tag::Str: return "tag:yaml.org,2002:str";
    case y::Tag::Null: return "tag:yaml.org,2002:null";
    case y::Tag::Bool: return "tag:yaml.org,2002:bool";
    case y::Tag::Int: return "tag:yaml.org,2002:int";
    case y::Tag::Float: return "tag:yaml.org,2002:float";
    case y::Tag::Timestamp: return "tag:yaml.org,2002:timestamp";
    case y::Tag::Map: return "tag:yaml.org,2002:map";
    case y::Tag::Set: return "tag:yaml.org,2002:set";
    case y::Tag::Seq: return "tag:yaml.org,2002:seq";
    default: return nullptr;
    }
}

// A node class of the representer's namespace (borrowed), or NameError as
// the representer's own code would raise it.
PyObject *node_class(PyObject *ns, PyObject *name) {
    PyObject *cls = PyDict_GetItemWithError(ns, name);
    if (!cls && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return cls;
}

// The library node of the recorded node at tape_[i] (a new reference, or
// nullptr with the exception set); i moves past it. ns: the representer's
// namespace, where it finds the node classes. Only ever after Python code
// has run (the dumper is made), so it never declines.
PyObject *Writer::library_node(size_t &i, PyObject *ns) {
    Nested guard(*this);
    if (!guard.ok()) return nullptr;
    const Op &op = tape_[i++];
    if (op.kind == Op::kNode) return Py_NewRef(op.obj);
    const char *tag = tag_uri(op.tag);
    // Only the tags above are ever recorded.
    if (!tag) {
        PyErr_SetString(PyExc_SystemError, "YAML writer: a recorded node without a tag");
        return nullptr;
    }
    if (op.kind == Op::kScalar || op.kind == Op::kSource) {
        object value = ref(op.obj);
        if (op.kind == Op::kSource) {
            // The same text again: the scalars the writer makes from an
            // object depend on the object alone (and a float on the precision).
            Scalar sc;
            long precision = precision_;
            precision_ = op.precision;
            int made = scalar_of(op.obj, sc);
            precision_ = precision;
            if (made < 0) return nullptr;
            // It was made once from that object: it is made again.
            if (made == 0) {
                PyErr_SetString(PyExc_SystemError, "YAML writer: a recorded scalar could not be made again");
                return nullptr;
            }
            value = own(PyUnicode_FromKindAndData(sc.text.kind, sc.text.data, sc.text.len));
            if (!value.is_valid()) return nullptr;
        }
        PyObject *cls = node_class(ns, names.ScalarNode);
        if (!cls) return nullptr;
        return PyObject_CallFunction(cls, "sOOOs", tag, value.ptr(), Py_None, Py_None, op.literal ? "|" : nullptr);
    }
    object items = own(PyList_New(0));
    if (!items.is_valid()) return nullptr;
    bool is_map = op.kind == Op::kMap;
    while (tape_[i].kind != Op::kEnd) {
        object first_node = own(library_node(i, ns));
        if (!first_node.is_valid()) return nullptr;
        if (is_map) {
            object second_node = own(library_node(i, ns));
            if (!second_node.is_valid()) return nullptr;
            object pair = own(PyTuple_Pack(2, first_node.ptr(), second_node.ptr()));
            if (!pair.is_valid() || PyList_Append(items.ptr(), pair.ptr()) < 0) return nullptr;
        } else if (PyList_Append(items.ptr(), first_node.ptr()) < 0) {
            return nullptr;
        }
    }
    ++i;
    PyObject *cls = node_class(ns, is_map ? names.MappingNode : names.SequenceNode);
    if (!cls) return nullptr;
    return PyObject_CallFunction(cls, "sOOOO", tag, items.ptr(), Py_None, Py_None, Py_False);
}

PyObject *Writer::library_text() {
    if (make_dumper() < 0) return nullptr;
    size_t i = 0;
    object root_node = own(library_node(i, state.yaml.record.rep_globals));
    if (!root_node.is_valid()) return nullptr;
    object done = own(call_method1(dumper_.ptr(), names.serialize, root_node.ptr()));
    if (!done.is_valid()) return nullptr;
    done = own(call_method0(dumper_.ptr(), names.close));
    if (!done.is_valid()) return nullptr;
    done = own(call_method0(dumper_.ptr(), names.dispose));
    if (!done.is_valid()) return nullptr;
    return call_method0(stream_.ptr(), names.getvalue);
}

}  // namespace

int init_yaml(PyObject *) {
    YamlState &yaml = state.yaml;
    state.routes.push_back(&yaml.route);
    state.routes.push_back(&yaml.finish);
    // Only here: a route found changed later never becomes the record.
    if (!yaml.record.ready && take_snapshot() > 0)
        record_counter_items();
    PyErr_Clear();
    return 0;
}

namespace {

// The document: done, declined (no exception set; no Python code has run)
// or the generic route's exception. *by_library: the library finished it.
Outcome write_yaml(PyObject *node, bool *by_library) {
    if (!state.yaml.record.ready) return Outcome::declined();  // recorded at import, or never
    if (!route_unchanged()) return Outcome::declined();
    PyObject *precision = module_global(names.g_FLOAT_PRECISION);
    long p = precision && PyLong_CheckExact(precision) ? PyLong_AsLong(precision) : -1;
    // round() takes any integer; the common small ones are done here.
    if (p < 0 || p > 17) {
        PyErr_Clear();
        return Outcome::declined();
    }
    // The writer's containers (the standard library's, and the emitter's
    // buffer) throw when memory runs out: run_fast makes that the
    // MemoryError, nothing else in the writer throws.
    std::unique_ptr<Writer> w;
    Outcome out = guard::run_fast([&] {
        w = std::make_unique<Writer>(p);
        if (w->document(node) < 0) return w->declined() ? Outcome::declined() : Outcome::error();
        if (w->by_library_only()) {
            *by_library = true;
            return Outcome::of(w->library_text());
        }
        // The text is ASCII (yaml/emitter.h).
        Py_ssize_t len = static_cast<Py_ssize_t>(w->em.out.size());
        PyObject *text = PyUnicode_New(len, 127);
        if (text && len) std::memcpy(PyUnicode_DATA(text), w->em.out.data(), static_cast<size_t>(len));
        return Outcome::of(text);
    });
    // Once Python code has run, a call that raised gives the generic route's
    // exception; before that the generic route is left to raise (or not)
    // exactly. Interruptions are always passed on.
    if (out.is_error() && !(w && w->ran()) && !is_interruption()) {
        PyErr_Clear();
        return Outcome::declined();
    }
    return out;
}

}  // namespace

guard::Outcome try_dump_yaml(PyObject *node) {
    guard::Scope scope;
    bool by_library = false;
    guard::Outcome out = write_yaml(node, &by_library);
    state.yaml.route.note(out);
    if (!out.is_declined()) {
        if (by_library)
            state.yaml.finish.note_native();
        else
            state.yaml.finish.note_generic();
    }
    return out;
}

}  // namespace kivra::campaign::fast
