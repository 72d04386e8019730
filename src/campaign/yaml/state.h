// The YAML writer's part of the module state: what YAMLDumper, the
// representers and the native writer keep, held by value in State
// (state.h). Every Python object here is a strong reference, reported by
// traverse() and let go of only by clear() (the module's m_traverse and
// m_clear): never in a destructor, which would run after the interpreter is
// gone.
#pragma once

#include <Python.h>

#include "campaign/held.h"
#include "common/guard.h"

namespace kivra::campaign {

// The objects of the generic YAML route the native writer reads, as it
// recorded them at import (yaml/writer.cpp). While `ready` is false the writer
// declines.
struct YamlRecord {
    bool ready = false;
    PyObject *yaml = nullptr, *yaml_dict = nullptr;
    PyObject *dump = nullptr, *dump_all = nullptr, *io = nullptr, *stringio = nullptr;
    PyTypeObject *dumper = nullptr;
    PyObject *reps = nullptr, *multi = nullptr, *implicit = nullptr, *paths = nullptr;
    PyObject *escapes = nullptr, *prefixes = nullptr;
    PyTypeObject *counter = nullptr, *result = nullptr, *attrdict = nullptr;
    PyTypeObject *header = nullptr;
    PyTypeObject *node_types[4] = {};  // Campaign, Task, Plugin, Section
    PyTypeObject *datetime_type = nullptr, *date_type = nullptr, *timezone_type = nullptr;
    PyObject *rep_globals = nullptr;  // the library representer's namespace

    // f(PyObject *&) for each reference held (held.h).
    template <typename F>
    void each_ref(F &&f) {
        each_object(
            f,
            {&yaml, &yaml_dict, &dump, &dump_all, &io, &stringio, &reps, &multi, &implicit, &paths,
             &escapes, &prefixes, &rep_globals},
            {&dumper, &counter, &result, &attrdict, &header, &datetime_type, &date_type,
             &timezone_type, &node_types[0], &node_types[1], &node_types[2], &node_types[3]});
    }
};

struct YamlState {
    // The generic route: YAMLDumper as created, for the zero-argument super
    // of its increase_indent; the host's round(), which float_representer
    // rounds with; `key, value = item` as the host unpacks it (a function
    // made at import, yaml/rules.cpp); and the keywords of the calls made.
    PyObject *dumper_cls = nullptr;
    PyObject *round = nullptr;
    PyObject *unpack_pair = nullptr;
    PyObject *kw_dump = nullptr;   // ("Dumper", "default_flow_style")
    PyObject *kw_style = nullptr;  // ("style",)
    // The options yaml.dump_all hands its Dumper, in its order.
    PyObject *kw_dumper_options = nullptr;
    YamlRecord record;
    // What the writer relies on, recorded at import: the representers it
    // stands in for (checked again whenever Python code may have run half
    // way), and the rest of the generic route (checked before and after).
    guard::GuardSet representer_guards, route_guards;
    // ResultCounter's items() is its data's (the class and the function as
    // recorded at import, and the code the framework's): a counter whose
    // data is a plain dict is read without the call.
    bool counter_items_known = false;
    guard::GuardSet counter_items;
    // dump_yaml: native (the writer gave the text or the generic route's
    // exception) or generic (it declined).
    guard::Routes route{"dump_yaml"};
    // Of the native ones: finished by the library's representer, serializer
    // and emitter after Python code changed them half way (native), or not.
    guard::Routes finish{"dump_yaml_library_finish"};
    // Blocks of the native writer's tape kept for the next document (plain
    // memory, no Python object in them once a document is done).
    struct TapeBlocks {
        static constexpr size_t kBytes = 64 * 1024;
        static constexpr int kMax = 64;  // 4 MiB at most
        void *blocks[kMax] = {};
        int count = 0;
        void clear() {
            while (count)
                PyMem_RawFree(blocks[--count]);
        }
    } tape_blocks;

    // Every reference of the state: its own, then its record's.
    template <typename F>
    void each_ref(F &&f) {
        each_object(f,
                    {&dumper_cls, &round, &unpack_pair, &kw_dump, &kw_style, &kw_dumper_options});
        record.each_ref(f);
    }
    int traverse(visitproc visit, void *arg) {
        if (int r = visit_refs(*this, visit, arg))
            return r;
        for (const guard::GuardSet *g : {&representer_guards, &route_guards, &counter_items})
            if (int r = g->visit(visit, arg))
                return r;
        return 0;
    }
    void clear() {
        record.ready = false;
        counter_items_known = false;
        clear_refs(*this);
        for (guard::GuardSet *g : {&representer_guards, &route_guards, &counter_items})
            g->clear();
        tape_blocks.clear();
    }
};

}  // namespace kivra::campaign
