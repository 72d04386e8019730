// The JSON writer's part of the module state: what JSONDumper's generic rules
// and the native writer keep, held by value in State (state.h). Every Python
// object here is a strong reference, reported by traverse() and let go of
// only by clear() (the module's m_traverse and m_clear): never in a
// destructor, which would run after the interpreter is gone.
#pragma once

#include <Python.h>

#include "campaign/held.h"
#include "common/guard.h"

namespace kivra::campaign {

// What the generic JSON route goes through, as the native writer recorded it
// at import (json/writer.cpp). While `ready` is false the writer declines.
struct JsonRecord {
    bool ready = false;
    PyObject *json_module = nullptr;
    PyObject *dumps = nullptr;
    PyObject *dumps_code = nullptr;
    PyObject *dumps_kwdefaults = nullptr;
    PyTypeObject *dumper = nullptr;       // JSONDumper
    PyTypeObject *encoder = nullptr;      // json.JSONEncoder
    PyObject *encoder_globals = nullptr;  // the json.encoder namespace
    PyObject *c_make_encoder = nullptr, *encode_ascii = nullptr;
    // json.JSONEncoder's __init__, encode and iterencode, and their code.
    static constexpr int kEncoderMethods = 3;
    PyObject *encoder_methods[kEncoderMethods] = {};
    PyObject *encoder_codes[kEncoderMethods] = {};
    PyObject *report_base = nullptr, *test_result = nullptr, *result_counter = nullptr;
    PyObject *datetime = nullptr;
    // The metaclass of the node classes (borrowed: report_base holds it).
    PyTypeObject *node_meta = nullptr;
    // TestResult and ResultCounter report no other __class__ and derive from
    // no node class, so their exact instances need no isinstance() tests.
    bool plain_result_class = false, plain_counter_class = false;
    PyObject *object_class_descr = nullptr;  // object.__class__
    // dict's items as a subclass finds it along its MRO, and the host's
    // attribute lookup of a class that defines a Python __getattr__ (which
    // asks it only for names not found otherwise).
    PyObject *dict_items_descr = nullptr;
    getattrofunc getattr_hook = nullptr;
    // The C encoder's TypeError for a list or tuple subclass that gives no
    // iterator (PySequence_Fast's message, which differs between versions).
    PyObject *sequence_message = nullptr;
    // What the generic route's JSONDumper holds: the attributes its __init__
    // set (a JSONDumper made at import) and its default as found then.
    PyObject *dumper_state = nullptr, *dumper_default = nullptr;
    // BaseException.add_note: from 3.14 on the C encoder notes on an error
    // each item and object it was writing, innermost first.
    PyObject *add_note = nullptr;

    // f(PyObject *&) for each reference held (held.h).
    template <typename F>
    void each_ref(F &&f) {
        each_object(f,
                    {&json_module,
                     &dumps,
                     &dumps_code,
                     &dumps_kwdefaults,
                     &encoder_globals,
                     &c_make_encoder,
                     &encode_ascii,
                     &encoder_methods[0],
                     &encoder_methods[1],
                     &encoder_methods[2],
                     &encoder_codes[0],
                     &encoder_codes[1],
                     &encoder_codes[2],
                     &report_base,
                     &test_result,
                     &result_counter,
                     &datetime,
                     &object_class_descr,
                     &dict_items_descr,
                     &sequence_message,
                     &dumper_state,
                     &dumper_default,
                     &add_note},
                    {&dumper, &encoder});
    }
};

struct JsonState {
    // The generic route: JSONDumper as created, for the zero-argument super
    // of its default (a method's __class__ cell, not the module global), and
    // the keywords of json.dumps(doc, cls=JSONDumper).
    PyObject *dumper_cls = nullptr;
    PyObject *kw_cls = nullptr;  // ("cls",)
    JsonRecord record;
    // The guards of the record: the route to the host encoder (checked
    // before each document), and what JSONDumper.default reads at each call
    // (checked again whenever Python code may have run half way).
    guard::GuardSet route_guards, dispatch_guards;
    // dump_json: native (the writer gave the text or the generic route's
    // exception) or generic (it declined before any Python code ran).
    guard::Routes route{"dump_json"};

    // Every reference of the state: its own, then its record's.
    template <typename F>
    void each_ref(F &&f) {
        each_object(f, {&dumper_cls, &kw_cls});
        record.each_ref(f);
    }
    int traverse(visitproc visit, void *arg) {
        if (int r = visit_refs(*this, visit, arg))
            return r;
        if (int r = route_guards.visit(visit, arg))
            return r;
        return dispatch_guards.visit(visit, arg);
    }
    void clear() {
        record.ready = false;
        clear_refs(*this);
        route_guards.clear();
        dispatch_guards.clear();
    }
};

}  // namespace kivra::campaign
