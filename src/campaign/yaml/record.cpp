// Recording, at import, of what the generic YAML route goes through (see
// record.h): yaml.dump and dump_all, YAMLDumper and the code of every class it
// inherits from, the library modules' code and globals, the tables, the
// module constants.
#include "campaign/yaml/record.h"

#include <Python.h>
#include <datetime.h>

#include <iterator>
#include <utility>

#include "campaign/capi.h"
#include "campaign/nodes/node.h"
#include "campaign/yaml/rules.h"

namespace kivra::campaign::yaml {
namespace {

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
    {"tag:yaml.org,2002:null",
     "^(?: ~\n                    |null|Null|NULL\n                    | )$", 96, "~nN", true},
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
    {0x00, "0"},  {0x07, "a"}, {0x08, "b"}, {0x09, "t"},   {0x0A, "n"},
    {0x0B, "v"},  {0x0C, "f"}, {0x0D, "r"}, {0x1B, "e"},   {'"', "\""},
    {'\\', "\\"}, {0x85, "N"}, {0xA0, "_"}, {0x2028, "L"}, {0x2029, "P"},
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
PyObject *dict_get(PyObject *d, PyObject *key) {
    return guard::dict_peek(d, key);
}

PyObject *type_lookup(PyTypeObject *t, PyObject *name) {
    return _PyType_Lookup(t, name);
}

bool is_python_function(PyObject *f) {
    return f && PyFunction_Check(f);
}

// The module's own native function: not something a caller put in its place.
bool is_native(PyObject *f) {
    return f && PyCFunction_Check(f);
}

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
    if (!rep.add_class(s.dumper))
        return false;
    for (PyObject *name :
         {names.represent_data, names.represent_scalar, names.represent_sequence,
          names.represent_mapping, names.represent_none, names.represent_bool, names.represent_int,
          names.represent_list, names.represent_dict, names.represent_set, names.represent_date,
          names.represent_datetime, names.represent_undefined, names.represent_binary}) {
        PyObject *f = type_lookup(s.dumper, name);
        if (f && PyFunction_Check(f) && !rep.add_function(f))
            return false;
    }
    for (PyObject *table : {s.reps, s.multi, s.paths})
        if (!rep.add_contents(table))
            return false;
    for (PyObject *name : {names.g_YAML_STR, names.g_YAML_FLT, names.g_YAML_MAP})
        if (!rep.add_item(module_dict, name))
            return false;
    // The rest of the route: the module's bindings, yaml.dump and dump_all
    // with their code, StringIO, the resolver and emitter tables, the code
    // and globals of the library's modules, ReportHeader and the node
    // classes' to_report_data (the writer calls it as to_yaml does, but
    // leaves a class given another one to the library).
    for (PyObject *name : {names.g_yaml, names.g_YAMLDumper, names.g_ReportHeader})
        if (!all.add_item(module_dict, name))
            return false;
    for (PyObject *name : {names.dump, names.dump_all, names.io})
        if (!all.add_item(s.yaml_dict, name))
            return false;
    if (!all.add_class_code(s.dumper))
        return false;
    if (!all.add_function_code(s.dump) || !all.add_function_code(s.dump_all))
        return false;
    if (!all.add_attr(s.io, names.StringIO))
        return false;
    for (PyObject *table : {s.implicit, s.escapes, s.prefixes})
        if (!all.add_contents(table))
            return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(s.implicit, &pos, &k, &v))
        if (!all.add_contents(v))
            return false;
    for (const char *name : {"yaml.emitter", "yaml.serializer", "yaml.representer", "yaml.resolver",
                             "yaml.dumper", "yaml.nodes", "yaml.events", "yaml.error"}) {
        object mod = own(PyImport_ImportModule(name));
        if (!mod.is_valid() || !all.add_module_code(mod.ptr()))
            return false;
    }
    if (!all.add_class(s.header))
        return false;
    for (PyTypeObject *t : s.node_types)
        if (!all.add_attr(T(t), names.to_report_data))
            return false;
    return true;
}

// ResultCounter.items as the framework writes it: its data's items(). Defined
// in a class body as the framework's is: from 3.14 on a method's code carries
// a flag of its own (CO_METHOD), and a reference without it never matched, so
// every counter was read through its items() as unknown code.
constexpr const char kCounterItemsSource[] = R"PY(
def same_code(a, b):
    return (a.co_code == b.co_code and a.co_names == b.co_names and a.co_varnames == b.co_varnames
            and a.co_argcount == b.co_argcount and a.co_flags == b.co_flags and a.co_consts == b.co_consts)

class ResultCounter:
    def items(self):
        return self.data.items()

items = ResultCounter.items
)PY";

}  // namespace

bool record_counter_items() {
    object ns = own(rules::run_source(kCounterItemsSource));
    if (!ns.is_valid())
        return false;
    PyObject *same = global_of(ns.ptr(), names.same_code);
    PyObject *reference = same ? global_of(ns.ptr(), names.items) : nullptr;
    if (!reference)
        return false;
    YamlState &yaml = state.yaml;
    PyObject *f = type_lookup(yaml.record.counter, names.items);
    if (!f || !PyFunction_Check(f))
        return true;
    object verdict = own(PyObject_CallFunctionObjArgs(same, PyFunction_GET_CODE(f),
                                                      PyFunction_GET_CODE(reference), nullptr));
    if (!verdict.is_valid())
        return false;
    if (verdict.ptr() != Py_True)
        return true;
    guard::GuardSet &g = yaml.counter_items;
    if (!g.add_class(yaml.record.counter) || !g.add_function(f)) {
        g.clear();
        return false;
    }
    yaml.counter_items_known = true;
    return true;
}

int take_snapshot() {
    YamlRecord s;
    // yaml.dump / yaml.dump_all / io.StringIO
    PyObject *yaml = module_global(names.g_yaml);
    if (!yaml)
        return -1;
    if (!PyModule_CheckExact(yaml))
        return 0;
    PyObject *yd = PyModule_GetDict(yaml);
    PyObject *dump = dict_get(yd, names.dump), *dump_all = dict_get(yd, names.dump_all),
             *io = dict_get(yd, names.io);
    if (!is_python_function(dump) || !is_python_function(dump_all) || !io ||
        !PyModule_CheckExact(io))
        return 0;
    if (PyFunction_GET_GLOBALS(dump) != yd || PyFunction_GET_GLOBALS(dump_all) != yd)
        return 0;
    // dump_all's keyword defaults give the default text: only default_style
    // None and sort_keys True matter besides the ones dump_yaml passes; all
    // the emitter options must be None.
    PyObject *defaults = PyFunction_GET_DEFAULTS(dump_all);
    if (!defaults || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 15)
        return 0;
    for (Py_ssize_t i = 0; i < 15; ++i) {
        PyObject *d = PyTuple_GET_ITEM(defaults, i);
        if (i == 1 || i == 3)
            continue;  // Dumper and default_flow_style are passed
        if (d != (i == 14 ? Py_True : Py_None))
            return 0;
    }
    if (PyFunction_GET_KW_DEFAULTS(dump) || PyFunction_GET_KW_DEFAULTS(dump_all))
        return 0;
    PyObject *stringio = dict_get(PyModule_GetDict(io), names.StringIO);
    if (!stringio || !PyType_Check(stringio))
        return 0;
    s.yaml = yaml;
    s.yaml_dict = yd;
    s.dump = dump;
    s.dump_all = dump_all;
    s.io = io;
    s.stringio = stringio;

    // YAMLDumper: our class on yaml.SafeDumper, with our two methods.
    PyObject *dumper_obj = module_global(names.g_YAMLDumper);
    if (!dumper_obj)
        return -1;
    PyObject *safe = dict_get(yd, names.SafeDumper);
    PyObject *rep_mod = dict_get(yd, names.representer);
    if (!rep_mod || !PyModule_CheckExact(rep_mod))
        return 0;
    PyObject *safe_rep = dict_get(PyModule_GetDict(rep_mod), names.SafeRepresenter);
    if (!PyType_CheckExact(dumper_obj) || !safe || !safe_rep || !PyType_Check(safe_rep))
        return 0;
    PyTypeObject *dumper = reinterpret_cast<PyTypeObject *>(dumper_obj);
    if (dumper->tp_base != reinterpret_cast<PyTypeObject *>(safe) || Py_TYPE(safe) != &PyType_Type)
        return 0;
    {
        object own_dict_ref = type_dict(dumper);
        if (!own_dict_ref.is_valid())
            return -1;
        PyObject *own_dict = own_dict_ref.ptr();
        PyObject *inc = dict_get(own_dict, names.increase_indent),
                 *ign = dict_get(own_dict, names.ignore_aliases);
        if (!inc || !ign || !PyInstanceMethod_Check(inc) || !PyInstanceMethod_Check(ign) ||
            !is_native(PyInstanceMethod_GET_FUNCTION(inc)) ||
            !is_native(PyInstanceMethod_GET_FUNCTION(ign)))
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
        if (!d || !PyDict_CheckExact(d))
            return 0;
    if (PyDict_GET_SIZE(s.multi) != 0 || PyDict_GET_SIZE(s.paths) != 0)
        return 0;

    // The representer table: SafeRepresenter's own entries for the plain
    // types, the module's representers for the rest.
    object safe_rep_dict_ref = type_dict(reinterpret_cast<PyTypeObject *>(safe_rep));
    if (!safe_rep_dict_ref.is_valid())
        return -1;
    PyObject *safe_rep_dict = safe_rep_dict_ref.ptr();
    auto lib_entry = [&](PyObject *type, PyObject *method_name) {
        PyObject *entry = dict_get(s.reps, type);
        PyObject *original = dict_get(safe_rep_dict, method_name);
        if (!entry || entry != original || !is_python_function(entry))
            return false;
        s.rep_globals = PyFunction_GET_GLOBALS(entry);
        return true;
    };
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI)
            return -1;
    }
    s.datetime_type = PyDateTimeAPI->DateTimeType;
    s.date_type = PyDateTimeAPI->DateType;
    s.timezone_type = Py_TYPE(PyDateTime_TimeZone_UTC);
    auto T = [](PyTypeObject *t) { return reinterpret_cast<PyObject *>(t); };
    if (!lib_entry(T(Py_TYPE(Py_None)), names.represent_none) ||
        !lib_entry(T(&PyBool_Type), names.represent_bool) ||
        !lib_entry(T(&PyLong_Type), names.represent_int) ||
        !lib_entry(T(&PyList_Type), names.represent_list) ||
        !lib_entry(T(&PyTuple_Type), names.represent_list) ||
        !lib_entry(T(&PyDict_Type), names.represent_dict) ||
        !lib_entry(T(&PySet_Type), names.represent_set) ||
        !lib_entry(T(s.date_type), names.represent_date) ||
        !lib_entry(T(s.datetime_type), names.represent_datetime))
        return 0;
    auto own_entry = [&](PyObject *type, PyObject *func_name) {
        PyObject *entry = dict_get(s.reps, type);
        PyObject *bound = dict_get(module_dict, func_name);
        if (!entry || entry != bound || !is_native(entry))
            return false;
        return true;
    };
    PyObject *counter = dict_get(module_dict, names.g_ResultCounter);
    PyObject *result = dict_get(module_dict, names.g_TestResult);
    PyObject *attrdict = dict_get(module_dict, names.g_AttrDict);
    if (!counter || !result || !attrdict || !PyType_Check(counter) || !PyType_Check(result) ||
        !PyType_Check(attrdict))
        return 0;
    if (!own_entry(T(&PyUnicode_Type), names.str_representer) ||
        !own_entry(T(&PyFloat_Type), names.float_representer) ||
        !own_entry(T(&PyType_Type), names.type_representer) ||
        !own_entry(Py_None, names.unknown_representer) ||
        !own_entry(counter, names.ResultCounter_representer) ||
        !own_entry(result, names.TestResult_representer) ||
        !own_entry(attrdict, names.AttrDict_representer))
        return 0;
    s.counter = reinterpret_cast<PyTypeObject *>(counter);
    s.result = reinterpret_cast<PyTypeObject *>(result);
    s.attrdict = reinterpret_cast<PyTypeObject *>(attrdict);

    // The node classes: each entry is the class's own to_yaml, bound to it.
    PyTypeObject *nodes[4] = {Campaign_Type, Task_Type, Plugin_Type, Section_Type};
    for (int i = 0; i < 4; ++i) {
        PyTypeObject *t = nodes[i];
        if (!t)
            return 0;
        PyObject *entry = dict_get(s.reps, T(t));
        if (!entry || !PyCFunction_Check(entry) || PyCFunction_GET_SELF(entry) != T(t))
            return 0;
        PyObject *report = type_lookup(t, names.to_report_data);
        if (!report || is_python_function(report) || PyInstanceMethod_Check(report))
            return 0;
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
            if (r.empty_too)
                expected[kEmpty][counts[kEmpty]++] = &r;
        }
        Py_ssize_t keys = 0;
        for (int count : counts)
            keys += count != 0;
        if (PyDict_GET_SIZE(s.implicit) != keys)
            return 0;
        for (int slot = 0; slot <= kEmpty; ++slot) {
            if (!counts[slot])
                continue;
            const char text = static_cast<char>(slot);
            object key = own(PyUnicode_FromStringAndSize(&text, slot == kEmpty ? 0 : 1));
            if (!key.is_valid())
                return -1;
            PyObject *list = dict_get(s.implicit, key.ptr());
            if (!list || !PyList_CheckExact(list) || PyList_GET_SIZE(list) != counts[slot])
                return 0;
            for (int i = 0; i < counts[slot]; ++i) {
                const ExpectedResolver &e = *expected[slot][i];
                PyObject *item = PyList_GET_ITEM(list, i);
                if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2)
                    return 0;
                if (!str_equals(PyTuple_GET_ITEM(item, 0), e.tag))
                    return 0;
                PyObject *rx = PyTuple_GET_ITEM(item, 1);
                object pattern = own(PyObject_GetAttr(rx, names.pattern));
                object flags = own(PyObject_GetAttr(rx, names.flags));
                if (!pattern.is_valid() || !flags.is_valid())
                    return -1;
                if (!str_equals(pattern.ptr(), e.pattern) || !PyLong_CheckExact(flags.ptr()) ||
                    PyLong_AsLong(flags.ptr()) != e.flags)
                    return 0;
            }
        }
    }

    // The emitter's escape and tag prefix tables.
    if (PyDict_GET_SIZE(s.escapes) != static_cast<Py_ssize_t>(std::size(kEscapes)))
        return 0;
    for (auto &[ch, esc] : kEscapes) {
        object key = own(PyUnicode_FromOrdinal(static_cast<int>(ch)));
        if (!key.is_valid())
            return -1;
        PyObject *v = dict_get(s.escapes, key.ptr());
        if (!str_equals(v, esc))
            return 0;
    }
    if (PyDict_GET_SIZE(s.prefixes) != 2)
        return 0;
    for (auto [k, v] : {std::pair{"!", "!"}, std::pair{"tag:yaml.org,2002:", "!!"}}) {
        object key = own(PyUnicode_FromString(k));
        if (!key.is_valid())
            return -1;
        PyObject *val = dict_get(s.prefixes, key.ptr());
        if (!str_equals(val, v))
            return 0;
    }

    // ReportHeader, unmodified.
    PyObject *header = module_global(names.g_ReportHeader);
    if (!header)
        return -1;
    if (!ReportHeader_Type || header != T(ReportHeader_Type))
        return 0;
    s.header = ReportHeader_Type;
    if (!record_guards(s))
        return -1;

    // The options yaml.dump_all hands its Dumper (make_dumper).
    YamlState &state_yaml = state.yaml;
    state_yaml.kw_dumper_options = PyTuple_Pack(
        13, names.default_style, names.default_flow_style, names.canonical, names.indent,
        names.width, names.allow_unicode, names.line_break, names.encoding, names.version,
        names.tags, names.explicit_start, names.explicit_end, names.sort_keys);
    if (!state_yaml.kw_dumper_options)
        return -1;
    s.each_ref([](PyObject *&o) { Py_XINCREF(o); });
    s.ready = true;
    state_yaml.record = s;
    return 1;
}

}  // namespace kivra::campaign::yaml
