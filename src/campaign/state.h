// The campaign module's state and shared declarations: one State holds the
// interned names, the module namespace, the node types and everything the
// nodes and the value readers record at import; the writers keep theirs in
// structs of their own (json/state.h, yaml/state.h), held here by value.
// Every file of the module includes this header; it includes no other file
// of the module but those two, which include none, so no include runs back
// up, and it declares no function of the layers above (what the nodes call
// up to, the frame hands down: Writers).
#pragma once

#include <Python.h>

#include <vector>

#include "campaign/json/state.h"
#include "campaign/yaml/state.h"
#include "common/guard.h"

namespace kivra::campaign {

// Every attribute name, key and global this module uses, interned once at
// import. X(member, "text").
#define KIVRA_CAMPAIGN_NAMES(X)                               \
    X(_ARG_ORDER, "_ARG_ORDER")                               \
    X(_parent, "_parent")                                     \
    X(_result, "_result")                                     \
    X(type, "type")                                           \
    X(id, "id")                                               \
    X(seq_num, "seq_num")                                     \
    X(parent, "parent")                                       \
    X(name, "name")                                           \
    X(fullid, "fullid")                                       \
    X(idlist, "idlist")                                       \
    X(starttime, "starttime")                                 \
    X(stoptime, "stoptime")                                   \
    X(runtime, "runtime")                                     \
    X(result_rollup, "result_rollup")                         \
    X(details, "details")                                     \
    X(extra, "extra")                                         \
    X(result, "result")                                       \
    X(health_result, "health_result")                         \
    X(health_summary, "health_summary")                       \
    X(summary, "summary")                                     \
    X(pluginsummary, "pluginsummary")                         \
    X(totaltasks, "totaltasks")                               \
    X(tasks, "tasks")                                         \
    X(sections, "sections")                                   \
    X(logfile, "logfile")                                     \
    X(logs, "logs")                                           \
    X(num_tasks, "num_tasks")                                 \
    X(list_extend, "list_extend")                             \
    X(data, "data")                                           \
    X(detail, "detail")                                       \
    X(items, "items")                                         \
    X(update, "update")                                       \
    X(update_extra, "update_extra")                           \
    X(roll_up, "roll_up")                                     \
    X(to_report_data, "to_report_data")                       \
    X(clone, "clone")                                         \
    X(from_str, "from_str")                                   \
    X(total_seconds, "total_seconds")                         \
    X(weight, "weight")                                       \
    X(health, "health")                                       \
    X(file, "file")                                           \
    X(begin, "begin")                                         \
    X(size, "size")                                           \
    X(ignore, "ignore")                                       \
    X(path, "path")                                           \
    X(basename, "basename")                                   \
    X(getsize, "getsize")                                     \
    X(lower, "lower")                                         \
    X(standalone, "standalone")                               \
    X(version, "version")                                     \
    X(report, "report")                                       \
    X(as_dict, "as_dict")                                     \
    X(passed, "passed")                                       \
    X(passx, "passx")                                         \
    X(failed, "failed")                                       \
    X(errored, "errored")                                     \
    X(aborted, "aborted")                                     \
    X(blocked, "blocked")                                     \
    X(skipped, "skipped")                                     \
    X(total, "total")                                         \
    X(success_rate, "success_rate")                           \
    X(append, "append")                                       \
    X(extend, "extend")                                       \
    X(dunder_name, "__name__")                                \
    X(dunder_class, "__class__")                              \
    X(dunder_slotnames, "__slotnames__")                      \
    X(dunder_eq, "__eq__")                                    \
    X(dunder_add, "__add__")                                  \
    X(dunder_radd, "__radd__")                                \
    X(dunder_iadd, "__iadd__")                                \
    X(dunder_getitem, "__getitem__")                          \
    X(dunder_setitem, "__setitem__")                          \
    X(dunder_module, "__module__")                            \
    X(dunder_qualname, "__qualname__")                        \
    X(value, "value")                                         \
    X(reason, "reason")                                       \
    X(copy, "copy")                                           \
    X(default_, "default")                                    \
    X(dumps, "dumps")                                         \
    X(c_make_encoder, "c_make_encoder")                       \
    X(encode_basestring_ascii, "encode_basestring_ascii")     \
    X(dunder_instancecheck, "__instancecheck__")              \
    X(yaml_representers, "yaml_representers")                 \
    X(yaml_multi_representers, "yaml_multi_representers")     \
    X(yaml_implicit_resolvers, "yaml_implicit_resolvers")     \
    X(yaml_path_resolvers, "yaml_path_resolvers")             \
    X(ESCAPE_REPLACEMENTS, "ESCAPE_REPLACEMENTS")             \
    X(DEFAULT_TAG_PREFIXES, "DEFAULT_TAG_PREFIXES")           \
    X(increase_indent, "increase_indent")                     \
    X(ignore_aliases, "ignore_aliases")                       \
    X(dump, "dump")                                           \
    X(dump_all, "dump_all")                                   \
    X(io, "io")                                               \
    X(StringIO, "StringIO")                                   \
    X(SafeDumper, "SafeDumper")                               \
    X(SafeRepresenter, "SafeRepresenter")                     \
    X(representer, "representer")                             \
    X(repr, "repr")                                           \
    X(isoformat, "isoformat")                                 \
    X(pattern, "pattern")                                     \
    X(flags, "flags")                                         \
    X(str_representer, "str_representer")                     \
    X(float_representer, "float_representer")                 \
    X(type_representer, "type_representer")                   \
    X(unknown_representer, "unknown_representer")             \
    X(ResultCounter_representer, "ResultCounter_representer") \
    X(TestResult_representer, "TestResult_representer")       \
    X(AttrDict_representer, "AttrDict_representer")           \
    X(represent_none, "represent_none")                       \
    X(represent_bool, "represent_bool")                       \
    X(represent_int, "represent_int")                         \
    X(represent_list, "represent_list")                       \
    X(represent_dict, "represent_dict")                       \
    X(represent_set, "represent_set")                         \
    X(represent_date, "represent_date")                       \
    X(represent_datetime, "represent_datetime")               \
    X(represent_scalar, "represent_scalar")                   \
    X(represent_mapping, "represent_mapping")                 \
    X(add_representer, "add_representer")                     \
    X(to_yaml, "to_yaml")                                     \
    X(JSONEncoder, "JSONEncoder")                             \
    X(Dumper, "Dumper")                                       \
    X(default_flow_style, "default_flow_style")               \
    X(cls, "cls")                                             \
    X(style, "style")                                         \
    X(self, "self")                                           \
    X(obj, "obj")                                             \
    X(flow, "flow")                                           \
    X(indentless, "indentless")                               \
    X(dumper, "dumper")                                       \
    X(skipkeys, "skipkeys")                                   \
    X(ensure_ascii, "ensure_ascii")                           \
    X(check_circular, "check_circular")                       \
    X(allow_nan, "allow_nan")                                 \
    X(indent, "indent")                                       \
    X(separators, "separators")                               \
    X(sort_keys, "sort_keys")                                 \
    X(dunder_init, "__init__")                                \
    X(encode, "encode")                                       \
    X(iterencode, "iterencode")                               \
    X(item_separator, "item_separator")                       \
    X(key_separator, "key_separator")                         \
    X(dunder_getattribute, "__getattribute__")                \
    X(dunder_getattr, "__getattr__")                          \
    X(dunder_doc, "__doc__")                                  \
    X(dunder_firstlineno, "__firstlineno__")                  \
    X(dunder_static_attributes, "__static_attributes__")      \
    X(dunder_iter, "__iter__")                                \
    X(add_note, "add_note")                                   \
    X(probe, "probe")                                         \
    X(represent_data, "represent_data")                       \
    X(represent_sequence, "represent_sequence")               \
    X(represent_undefined, "represent_undefined")             \
    X(represent_binary, "represent_binary")                   \
    X(default_style, "default_style")                         \
    X(canonical, "canonical")                                 \
    X(width, "width")                                         \
    X(allow_unicode, "allow_unicode")                         \
    X(line_break, "line_break")                               \
    X(encoding, "encoding")                                   \
    X(tags, "tags")                                           \
    X(explicit_start, "explicit_start")                       \
    X(explicit_end, "explicit_end")                           \
    X(open, "open")                                           \
    X(serialize, "serialize")                                 \
    X(close, "close")                                         \
    X(dispose, "dispose")                                     \
    X(getvalue, "getvalue")                                   \
    X(unpack_pair, "unpack_pair")                             \
    X(dunder_builtins, "__builtins__")                        \
    X(b_round, "round")                                       \
    X(split, "split")                                         \
    X(rstrip, "rstrip")                                       \
    X(newline, "\n")                                          \
    X(pipe, "|")                                              \
    X(space, " ")                                             \
    X(same_code, "same_code")                                 \
    X(ScalarNode, "ScalarNode")                               \
    X(SequenceNode, "SequenceNode")                           \
    X(MappingNode, "MappingNode")                             \
    X(severity, "severity")                                   \
    X(fget, "fget")                                           \
    X(_value, "_value")                                       \
    X(_reason, "_reason")                                     \
    X(_data, "_data")                                         \
    X(_COUNTED, "_COUNTED")                                   \
    X(_SEVERITY, "_SEVERITY")                                 \
    X(b_sum, "sum")                                           \
    X(b_isinstance, "isinstance")                             \
    X(b_int, "int")                                           \
    X(dot, ".")                                               \
    X(g_get_time, "get_time")                                 \
    X(g_recursive_update, "recursive_update")                 \
    X(g_ResultCounter, "ResultCounter")                       \
    X(g_TestResult, "TestResult")                             \
    X(g_Passed, "Passed")                                     \
    X(g_Skipped, "Skipped")                                   \
    X(g_AttrDict, "AttrDict")                                 \
    X(g_os, "os")                                             \
    X(g_json, "json")                                         \
    X(g_yaml, "yaml")                                         \
    X(g_datetime, "datetime")                                 \
    X(g_VERSION, "VERSION")                                   \
    X(g_VALUE_IGNORE, "VALUE_IGNORE")                         \
    X(g_FLOAT_PRECISION, "FLOAT_PRECISION")                   \
    X(g_YAML_MAP, "YAML_MAP")                                 \
    X(g_YAML_STR, "YAML_STR")                                 \
    X(g_YAML_FLT, "YAML_FLT")                                 \
    X(g_JSONDumper, "JSONDumper")                             \
    X(g_YAMLDumper, "YAMLDumper")                             \
    X(g_ReportHeader, "ReportHeader")                         \
    X(g_ReportObjectBase, "ReportObjectBase")                 \
    X(g_Campaign, "Campaign")                                 \
    X(g_Task, "Task")                                         \
    X(g_Plugin, "Plugin")                                     \
    X(g_Section, "Section")

struct Names {
    KIVRA_CAMPAIGN_NAMES(KIVRA_NAME_MEMBER)
};

// A node's attribute slot by its interned name.
struct SlotName {
    PyObject *name;
    int index;
};

// A set made from a class's _ARG_ORDER list of texts, for `key in order`
// (see node.cpp); valid while the list holds the same objects.
struct OrderSet {
    PyObject *list = nullptr;   // held: its address stays its own
    PyObject *items = nullptr;  // a tuple of the list's items when the set was made
    PyObject *set = nullptr;
};

// The node classes in the order of their kind (NodeKind in node.h).
constexpr int kNodeKinds = 5;
constexpr int kMaxSlots = 40;
constexpr int kSlotTable = 128;  // open-addressed, keyed on the name's address

// What the nodes record at import (node.cpp).
struct NodeState {
    PyTypeObject *types[kNodeKinds] = {};  // ReportObjectBase, Campaign, Task, Plugin, Section
    // Each class as at import (with its bases): while it holds, an exact
    // node's attributes are its slots and its operations the native ones.
    guard::ClassGuard classes[kNodeKinds];
    SlotName kind_slots[kNodeKinds][kMaxSlots] = {};  // in slot order
    int kind_nslots[kNodeKinds] = {};
    SlotName slot_table[kNodeKinds][kSlotTable] = {};
    OrderSet order_sets[kNodeKinds];
    PyObject *health_keys[9] = {};            // the health summary keys the roll-ups copy or add
    PyObject *list_extend_kwnames = nullptr;  // ("list_extend",)
    PyObject *zero = nullptr, *one = nullptr;
    PyObject *empty_dict = nullptr;  // never filled: lookups in no extra attributes
    // VALUE_IGNORE as bound at import, and [None, [], {}] still its contents
    // (the list and both empty containers).
    PyObject *ignore = nullptr;
    guard::GuardSet ignore_guards;
    PyObject *recursive_update = nullptr;  // as bound at import: merging nothing with it is a no-op
    PyObject *last_log_name = nullptr;     // shared by the sections of one log file
    PyTypeObject *attrs_type = nullptr;    // what vars(node) hands out
    // Routes of the nodes' fast paths, for tests.
    guard::Routes class_route{"node_class"}, ignore_route{"value_ignore"}, order_route{"arg_order"},
        merge_route{"empty_merge"};
};

// What the native readers of result values and counters record at import
// (values.cpp). Each fast path runs while its guards hold; a `known` flag
// is false when the framework's code was not the expected one at import.
struct ValueState {
    PyObject *test_result = nullptr, *result_counter = nullptr;  // as bound in the module
    // TestResult's value, reason and data properties return its slots.
    bool readers_known = false;
    guard::GuardSet readers;
    Py_ssize_t result_offsets[3] = {};  // _value, _reason, _data
    // ResultCounter's total and success_rate over the counts of its data.
    bool totals_known = false;
    guard::GuardSet totals;
    PyObject *counted = nullptr;  // the framework's _COUNTED, as recorded
    unsigned counted_passes = 0;  // bit i: _COUNTED[i] is "passed" or "passx"
    // TestResult.__eq__ answers NotImplemented for what is no TestResult.
    bool eq_known = false;
    guard::GuardSet eq;
    richcmpfunc eq_slot = nullptr;  // what a class gets for a Python __eq__
    // TestResult's +: the operand of higher _SEVERITY wins, ties keep the
    // left one, and 0 + r is r.
    bool add_known = false;
    guard::GuardSet add;
    binaryfunc nb_add = nullptr;
    PyObject *result_globals = nullptr;  // where severity reads _SEVERITY
    // ResultCounter's item access: the counts dictionary in its data slot, 0
    // for a missing key.
    bool items_known = false;
    guard::GuardSet items;
    binaryfunc mp_subscript = nullptr;
    objobjargproc mp_ass_subscript = nullptr;
    Py_ssize_t counter_data_offset = -1;
    PyObject *zero = nullptr;  // the 0 a missing count reads as
    guard::Routes readers_route{"result_readers"}, totals_route{"counter_totals"},
        eq_route{"result_eq"}, add_route{"result_add"}, items_route{"counter_items"};
};

// The document writers and the YAML hook of every node. They sit in the
// frame above the nodes, which reach them only through these pointers, set
// by the frame before it makes the node types. Each returns a new reference,
// or nullptr with an exception set.
struct Writers {
    PyObject *(*dump_json)(PyObject *node) = nullptr;
    PyObject *(*dump_yaml)(PyObject *node) = nullptr;
    PyObject *(*to_yaml)(PyObject *cls, PyObject *dumper, PyObject *data) = nullptr;
};

struct State {
    Names names{};
    PyObject *module_dict = nullptr;  // the module's namespace (held for the process lifetime)
    PyTypeObject *header_type = nullptr;
    NodeState nodes;
    ValueState values;
    // The writers' own, each with the generic route's objects and the
    // native writer's record (json/state.h, yaml/state.h).
    JsonState json;
    YamlState yaml;
    Writers writers;
    // Every route counter of the module, read by __routes__().
    std::vector<const guard::Routes *> routes;

    // The module's m_traverse and m_clear, for the references the writers
    // and ReportHeader keep.
    int traverse(visitproc visit, void *arg) {
        Py_VISIT(header_type);
        if (int r = json.traverse(visit, arg))
            return r;
        return yaml.traverse(visit, arg);
    }
    void clear() {
        json.clear();
        yaml.clear();
        Py_CLEAR(header_type);
    }
};

// The module lives for the whole process (it can be loaded into one
// interpreter only): its state is a static object, whose references are let
// go of only by the module's m_clear, never by a destructor.
extern State state;

// What needs an object of the writers' state once the module's m_clear let
// go of it (at interpreter shutdown) raises this instead: nullptr with
// RuntimeError set.
inline PyObject *state_cleared() {
    PyErr_SetString(PyExc_RuntimeError, "the campaign module's state was cleared at shutdown");
    return nullptr;
}

// Short names for the parts every file reads.
inline Names &names = state.names;
inline PyObject *&module_dict = state.module_dict;

// Reads a global of the namespace ns at the time of use, as Python code
// running there would. Returns a borrowed reference, or nullptr with
// NameError set.
inline PyObject *global_of(PyObject *ns, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(ns, name);
    if (!v && !PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return v;
}

// The same for the module's own namespace.
inline PyObject *module_global(PyObject *name) {
    return global_of(module_dict, name);
}

// The native node types (strong references, set during initialisation).
inline PyTypeObject *&ReportObjectBase_Type = state.nodes.types[0];
inline PyTypeObject *&Campaign_Type = state.nodes.types[1];
inline PyTypeObject *&Task_Type = state.nodes.types[2];
inline PyTypeObject *&Plugin_Type = state.nodes.types[3];
inline PyTypeObject *&Section_Type = state.nodes.types[4];
inline PyTypeObject *&ReportHeader_Type = state.header_type;

}  // namespace kivra::campaign
