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
//    only while no Python code has run; after that it goes on by the
//    generic rule: what it no longer stands in for is represented by the
//    dumper's own represent_data (or, for items it has already taken from
//    the caller's code, represent_mapping), and when the library or a
//    representer changed half way, or the native emitter cannot write the
//    text, the recorded nodes are serialized and emitted by the library
//    (yaml/library.cpp). Errors raised by that code are the generic route's
//    and are passed on;
//  - interruptions (exceptions that are not Exception subclasses, such as
//    KeyboardInterrupt) are always passed on.
#include "campaign/yaml/writer.h"

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "campaign/capi.h"
#include "campaign/nodes/node.h"
#include "campaign/nodes/report_pairs.h"
#include "campaign/state.h"
#include "campaign/values.h"
#include "campaign/yaml/emitter.h"
#include "campaign/yaml/record.h"
#include "campaign/yaml/rules.h"
#include "campaign/yaml/scalars.h"
#include "campaign/yaml/walk.h"

namespace kivra::campaign::yaml {
namespace {

// Whether the exception now set is one to pass on rather than retry.
bool is_interruption() {
    return PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception);
}

}  // namespace

// (key, value) pairs of a mapping, or of what an items() gave, in iteration
// order. The latter is listed first, as list(items()) lists it. 1 done; 0
// when its items are not all pairs (tuples of two), with that list in
// `listed` for the dumper's own represent_mapping, which unpacks them one by
// one; -1.
int Writer::items_of(PyObject *iterable, Pairs &pairs, object &listed) {
    if (PyDict_CheckExact(iterable)) {
        // Room first: nothing below runs code that could change the dict.
        if (pairs.reserve(static_cast<size_t>(PyDict_GET_SIZE(iterable))) < 0)
            return -1;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(iterable, &pos, &k, &v))
            if (pairs.push(k, v) < 0)
                return -1;
        return 1;
    }
    object list = own(PySequence_List(iterable));
    if (!list.is_valid())
        return -1;
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (pairs.reserve(static_cast<size_t>(n)) < 0)
        return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(list.ptr(), i);
        if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) {
            pairs.clear();
            listed = std::move(list);
            return 0;
        }
        if (pairs.push(PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) < 0)
            return -1;
    }
    return 1;
}

// sorted(mapping.items()), keeping the order when the items do not compare
// (TypeError), as represent_mapping does. distinct: no two keys are equal
// (a dict's), so that the items' order is their keys' alone.
int Writer::sorted_items(Pairs &pairs, bool distinct) {
    if (pairs.size() < 2)
        return 0;
    // Equal keys let the values' comparisons decide, which may run code.
    if (!distinct)
        python_ran();
    bool all_str = distinct;
    for (const Pairs::Pair &p : pairs) {
        PyTypeObject *t = Py_TYPE(p.key);
        if (t != &PyUnicode_Type)
            all_str = false;
        // Keys are compared by the host's sort; only keys whose comparison
        // runs no user code and that are written as simple scalars.
        if (!(t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type ||
              t == &PyBool_Type || p.key == Py_None || t == state.yaml.record.datetime_type ||
              t == state.yaml.record.date_type))
            python_ran();  // their comparisons may run code: the host's sort below runs them
    }
    if (all_str) {
        // Distinct str keys: the tuple comparison decides on the keys alone.
        std::sort(pairs.begin(), pairs.end(), [](const Pairs::Pair &a, const Pairs::Pair &b) {
            return PyUnicode_Compare(a.key, b.key) < 0;
        });
        return 0;
    }
    object list = own(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    if (!list.is_valid())
        return -1;
    for (size_t i = 0; i < pairs.size(); ++i) {
        PyObject *item = PyTuple_Pack(2, pairs[i].key, pairs[i].value);
        if (!item)
            return -1;
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
    }
    if (PyList_Sort(list.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
        PyObject *item = PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i));
        pairs.set(i, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1));
    }
    return 0;
}

int Writer::mapping(Tag tag, Pairs &pairs) {
    Nested guard(*this);
    if (!guard.ok())
        return -1;
    record(Op::kMap, tag);
    long saved = 0;
    if (emit_) {
        em.collection_tag(tag);
        if (!pairs.empty())
            saved = em.begin_block();
    }
    for (const Pairs::Pair &p : pairs) {
        if (key(p.key) < 0)
            return -1;
        if (value(p.value) < 0)
            return -1;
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
    if (recheck_)
        refresh();
    if (generic_)
        return by_library(k);
    KeyEntry *entry = nullptr;
    if (emit_ && Py_IS_TYPE(k, &PyUnicode_Type)) {
        entry = &keys_[key_slot(k)];
        if (entry->key == k) {
            // A simple key: a single line, no style asked for.
            record(Op::kScalar, Tag::Str, false, Py_NewRef(k));
            em.key_indent();
            em.rendered_key(entry->view());
            em.simple_value();
            return 0;
        }
    }
    Scalar sc;
    int made = scalar_of(k, sc);
    // A collection or an unknown object as a key: the library's own.
    if (made < 0)
        return -1;
    if (made == 0)
        return hand_over(k);
    record_scalar(sc, k);
    if (!emit_)
        return 0;
    em.key_indent();
    Analysis a = analyze_scalar(sc.text);
    if (!Emitter::is_simple_key(sc.tag, sc.text, a)) {
        em.complex_key();
        em.scalar(sc.tag, sc.text, sc.style, false, false, &a);
        em.complex_value();
        return 0;
    }
    size_t from = em.out.size();
    em.scalar(sc.tag, sc.text, sc.style, true, false, &a);
    if (entry)
        entry->keep(k, em.out.data() + from, em.out.size() - from);
    em.simple_value();
    return 0;
}

int Writer::sequence(PyObject *seq) {
    Nested guard(*this);
    if (!guard.ok())
        return -1;
    object hold = ref(seq);
    bool is_list = PyList_CheckExact(seq);
    Py_ssize_t n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
    record(Op::kSeq, Tag::Seq);
    long saved = 0;
    if (emit_ && n != 0)
        saved = em.begin_block();
    // The library iterates the live list: re-read its size at every step.
    Py_ssize_t i = 0;
    for (; i < (is_list ? PyList_GET_SIZE(seq) : n); ++i) {
        object item = ref(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
        if (emit_)
            em.item();
        if (value(item.ptr()) < 0)
            return -1;
    }
    if (emit_) {
        if (n == 0)
            em.empty_sequence();
        else
            em.end_block(saved);
    }
    record(Op::kEnd, Tag::Seq);
    return 0;
}

// to_yaml: the pairs of to_report_data(), in their order. The mapping is
// built whole first, then its items view is walked live, as the generic
// route's represent_mapping walks it: a change of its size meanwhile raises
// the host's RuntimeError there too.
int Writer::node(PyObject *o) {
    Nested guard(*this);
    if (!guard.ok())
        return -1;
    {
        // The native to_report_data's entries, taken whole first: nobody
        // else holds that dictionary, so its live view is this snapshot. It
        // may run code too (VALUE_IGNORE's comparisons).
        ReportPairs &pairs = pairs_.enter();
        struct Level {
            ReportPairs::Pool &pool;
            ~Level() { pool.leave(); }
        } level{pairs_};
        const auto epoch = code_epoch();
        guard::Outcome r = pairs.collect(o);
        if (code_epoch() != epoch || !r.is_done())
            python_ran();
        if (r.is_error())
            return -1;
        if (r.is_done()) {
            record(Op::kMap, Tag::Map);
            long saved = 0;
            if (emit_) {
                em.collection_tag(Tag::Map);
                if (pairs.size())
                    saved = em.begin_block();
            }
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                if (key(pairs.key(i)) < 0)
                    return -1;
                if (value(pairs.value(i)) < 0)
                    return -1;
            }
            if (emit_) {
                if (pairs.size())
                    em.end_block(saved);
                else
                    em.empty_mapping();
            }
            record(Op::kEnd, Tag::Map);
            return 0;
        }
    }
    object report = own(PyObject_CallMethodNoArgs(o, names.to_report_data));
    if (!report.is_valid())
        return -1;
    object view = own(PyObject_CallMethodNoArgs(report.ptr(), names.items));
    if (!view.is_valid())
        return -1;
    // represent_mapping walks what has no items() of its own as it is; what
    // else items() gave, the dumper's own represent_mapping takes from here
    // (Python code has run: to_report_data).
    PyTypeObject *vt = Py_TYPE(view.ptr());
    if (vt != &PyDictItems_Type && vt != &PyList_Type && vt != &PyTuple_Type)
        return mapping_by_library(view.ptr());
    object it = own(PyObject_GetIter(view.ptr()));
    if (!it.is_valid())
        return -1;
    record(Op::kMap, Tag::Map);
    // The entries stream in: an empty mapping is only known at the end
    // (begin_block writes nothing).
    long saved = 0;
    if (emit_) {
        em.collection_tag(Tag::Map);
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
            if (!hold.is_valid())
                return -1;
        }
        object k = ref(PyTuple_GET_ITEM(hold.ptr(), 0)), v = ref(PyTuple_GET_ITEM(hold.ptr(), 1));
        hold = object();
        if (key(k.ptr()) < 0)
            return -1;
        if (value(v.ptr()) < 0)
            return -1;
        ++entries;
    }
    if (PyErr_Occurred())
        return -1;
    if (emit_) {
        em.end_block(saved);
        if (entries == 0)
            em.empty_mapping();
    }
    record(Op::kEnd, Tag::Map);
    return 0;
}

// The fallback entry writes {"type": <class>, "repr": repr(o)}, sorted.
// Whether that repr runs no user code: exceptions with plain arguments and
// subclasses of str, int and float that keep the base repr.
bool Writer::repr_runs_no_code(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if (Py_TYPE(t) != &PyType_Type)
        return false;
    if (PyExceptionInstance_Check(o)) {
        if (t->tp_repr != reinterpret_cast<PyTypeObject *>(PyExc_BaseException)->tp_repr)
            return false;
        // The repr reads the arguments from the object itself, whatever an
        // `args` attribute of the class may say.
        PyObject *args = reinterpret_cast<PyBaseExceptionObject *>(o)->args;
        if (!args || !PyTuple_CheckExact(args))
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) {
            PyObject *a = PyTuple_GET_ITEM(args, i);
            PyTypeObject *at = Py_TYPE(a);
            if (!(at == &PyUnicode_Type || at == &PyLong_Type || at == &PyFloat_Type ||
                  at == &PyBool_Type || a == Py_None))
                return false;
        }
        return true;
    }
    if (PyUnicode_Check(o))
        return t->tp_repr == PyUnicode_Type.tp_repr;
    if (PyLong_Check(o))
        return t->tp_repr == PyLong_Type.tp_repr;
    if (PyFloat_Check(o))
        return t->tp_repr == PyFloat_Type.tp_repr;
    return false;
}

int Writer::unknown(PyObject *o) {
    Nested guard(*this);
    if (!guard.ok())
        return -1;
    object type = ref(reinterpret_cast<PyObject *>(Py_TYPE(o)));
    object text = own(PyObject_Repr(o));
    if (!text.is_valid())
        return -1;
    record(Op::kMap, Tag::Map);
    long saved = 0;
    if (emit_) {
        em.collection_tag(Tag::Map);
        saved = em.begin_block();
    }
    // "repr" sorts before "type".
    if (key(names.repr) < 0)
        return -1;
    if (value(text.ptr()) < 0)
        return -1;
    if (key(names.type) < 0)
        return -1;
    if (value(type.ptr()) < 0)
        return -1;
    if (emit_)
        em.end_block(saved);
    record(Op::kEnd, Tag::Map);
    return 0;
}

int Writer::str_value(PyObject *o) {
    size_t slot = key_slot(o);
    KeyEntry &entry = values_[slot];
    if (emit_ && entry.key == o && value_state_[slot] == kRendered) {
        record(Op::kScalar, Tag::Str, false, Py_NewRef(o));  // a single line
        em.rendered_value(entry.view(), value_single_[slot]);
        return 0;
    }
    Scalar sc;
    if (str_scalar(o, sc) < 0)
        return -1;
    record_scalar(sc, o);
    if (!emit_)
        return 0;
    size_t from = em.out.size();
    Style style = em.scalar(sc.tag, sc.text, sc.style, false);
    if ((style == Style::Plain || style == Style::Single) && PyUnicode_IS_ASCII(o) &&
        !std::memchr(PyUnicode_DATA(o), ' ', static_cast<size_t>(PyUnicode_GET_LENGTH(o)))) {
        // Kept at the second sighting only: most texts are written once.
        if (entry.key == o) {
            entry.keep(o, em.out.data() + from, em.out.size() - from);
            value_single_[slot] = style == Style::Single;
            value_state_[slot] = kRendered;
        } else {
            Py_XSETREF(entry.key, Py_NewRef(o));
            entry.len = 0;
            value_state_[slot] = kSeen;
        }
    }
    return 0;
}

// The truth of a result's reason or data; other than that of the usual
// kinds, it may run code.
int Writer::truth(PyObject *x, bool &is_true) {
    if (!(x == Py_None || PyUnicode_CheckExact(x) || PyDict_CheckExact(x) || PyList_CheckExact(x)))
        python_ran();
    int t = PyObject_IsTrue(x);
    if (t < 0)
        return -1;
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
    if (recheck_)
        refresh();
    // Near the recursion limit only the library can tell where it falls:
    // before any Python code has run it writes the document, after it the
    // rest from here.
    if (generic_ || depth_ >= max_depth())
        return hand_over(o);
    if (Py_IS_TYPE(o, &PyUnicode_Type) && !root)
        return str_value(o);
    {
        Scalar sc;
        int made = scalar_of(o, sc);
        if (made < 0)
            return -1;
        if (made) {
            record_scalar(sc, o);
            if (emit_)
                em.scalar(sc.tag, sc.text, sc.style, false, root);
            return 0;
        }
        // Not made: a collection or another object (below), or a scalar
        // the writer does not make (handed over below as the table's).
    }
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyList_Type || t == &PyTuple_Type) {
        return sequence(o);
    } else if (t == &PyDict_Type || t == state.yaml.record.attrdict) {
        Pairs pairs;
        bool distinct = true;
        if (t == &PyDict_Type) {
            object unused;
            if (items_of(o, pairs, unused) < 0)
                return -1;
        } else {
            // An attribute dictionary's items() is the dict's own unless the
            // class was given another.
            if (_PyType_Lookup(t, names.items) != _PyType_Lookup(&PyDict_Type, names.items)) {
                python_ran();
                distinct = false;
            }
            object items = own(PyObject_CallMethodNoArgs(o, names.items));
            if (!items.is_valid())
                return -1;
            object listed;
            int got = items_of(items.ptr(), pairs, listed);
            if (got < 0)
                return -1;
            if (got == 0)
                return sorted_by_library(listed.ptr());
        }
        if (sorted_items(pairs, distinct) < 0)
            return -1;
        return mapping(Tag::Map, pairs);
    } else if (t == state.yaml.record.node_types[0] || t == state.yaml.record.node_types[1] ||
               t == state.yaml.record.node_types[2] || t == state.yaml.record.node_types[3]) {
        return node(o);
    } else if (t == state.yaml.record.result) {
        // {"value": ..., "reason": ... if truthy, "data": ... if truthy}, sorted.
        // Read in the generic order: value, reason, the reason's truth, data,
        // the data's truth; a property or truth that runs code may change
        // what the next read finds.
        object v, reason, data;
        PyObject *slots[3];
        bool from_slots =
            results_native_ && values::result_slots(o, &slots[0], &slots[1], &slots[2]);
        if (from_slots) {
            v = own(slots[0]);
            reason = own(slots[1]);
            data = own(slots[2]);
        } else {
            python_ran();
            v = own(PyObject_GetAttr(o, names.value));
            if (!v.is_valid())
                return -1;
            reason = own(PyObject_GetAttr(o, names.reason));
            if (!reason.is_valid())
                return -1;
        }
        bool has_reason = false, has_data = false;
        if (truth(reason.ptr(), has_reason) < 0)
            return -1;
        if (recheck_) {
            refresh();
            from_slots = from_slots && results_native_;
        }
        if (!from_slots) {
            python_ran();
            data = own(PyObject_GetAttr(o, names.data));
            if (!data.is_valid())
                return -1;
        }
        if (truth(data.ptr(), has_data) < 0)
            return -1;
        Pairs pairs;
        if ((has_data && pairs.push(names.data, data.ptr()) < 0) ||
            (has_reason && pairs.push(names.reason, reason.ptr()) < 0) ||
            pairs.push(names.value, v.ptr()) < 0)
            return -1;
        return mapping(Tag::Map, pairs);
    } else if (t == state.yaml.record.counter) {
        // list(items()), then the two properties, then the counter's rule
        // (yaml/rules.h). The framework's items() is its data's: read
        // natively while it is the one recorded at import and the data a
        // plain dict; otherwise through the call.
        Pairs pairs;
        object data, listed;
        if (state.yaml.counter_items_known && state.yaml.counter_items.intact()) {
            data = own(PyObject_GetAttr(o, names.data));
            if (!data.is_valid())
                return -1;
            if (!PyDict_CheckExact(data.ptr()))
                data = object();
        }
        if (data.is_valid()) {
            if (items_of(data.ptr(), pairs, listed) < 0)
                return -1;
        } else {
            python_ran();
            object items = own(PyObject_CallMethodNoArgs(o, names.items));
            if (!items.is_valid())
                return -1;
            // Not all pairs: the items, in `listed`.
            if (items_of(items.ptr(), pairs, listed) < 0)
                return -1;
        }
        if (recheck_)
            refresh();
        PyObject *totals[2];
        guard::Outcome got = counters_native_ ? values::counter_totals(o, &totals[0], &totals[1])
                                              : guard::Outcome::declined();
        if (got.is_error())
            return -1;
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
            if (!computed[i].is_valid())
                return -1;
        }
        // The counter's representer hands the pairs the rule makes of that
        // list to represent_mapping (unpacking them may run their code).
        if (listed.is_valid()) {
            python_ran();
            object made =
                own(rules::counter_pairs(listed.ptr(), computed[0].ptr(), computed[1].ptr()));
            if (!made.is_valid())
                return -1;
            return mapping_by_library(made.ptr());
        }
        // The same rule on the pairs at hand: a key that is the counter's
        // total or success rate holds the computed value in its place.
        bool held[2] = {false, false};
        for (size_t i = 0; i < pairs.size(); ++i) {
            PyObject *k = pairs[i].key;
            PyTypeObject *kt = Py_TYPE(k);
            // Hashing and comparing other keys may run their code.
            if (!(kt == &PyUnicode_Type || kt == &PyLong_Type || kt == &PyFloat_Type ||
                  kt == &PyBool_Type || k == Py_None))
                python_ran();
            int entry = rules::counter_entry(k);
            if (entry < 0)
                return -1;
            if (entry) {
                held[entry - 1] = true;
                pairs.set(i, k, computed[entry - 1].ptr());
            }
        }
        for (int i = 0; i < 2; ++i)
            if (!held[i] && pairs.push(keys[i], computed[i].ptr()) < 0)
                return -1;
        return mapping(Tag::Map, pairs);
    } else if (t == &PySet_Type) {
        // represent_set: a mapping of the members to None, tagged !!set.
        Pairs pairs;
        object it = own(PyObject_GetIter(o));
        if (!it.is_valid())
            return -1;
        while (PyObject *item = PyIter_Next(it.ptr())) {
            object member = own(item);
            if (pairs.push(item, Py_None) < 0)
                return -1;
        }
        if (PyErr_Occurred())
            return -1;
        if (sorted_items(pairs) < 0)
            return -1;
        return mapping(Tag::Set, pairs);
    } else {
        // Anything else without an entry of its own goes to
        // unknown_representer; its repr may run code.
        int in_table = PyDict_Contains(state.yaml.record.reps, reinterpret_cast<PyObject *>(t));
        if (in_table < 0)
            return -1;
        // An entry this writer does not stand in for (bytes, or a scalar
        // scalar_of does not make).
        if (in_table)
            return hand_over(o);
        if (!repr_runs_no_code(o))
            python_ran();
        return unknown(o);
    }
}

int Writer::document(PyObject *node) {
    // ReportHeader(node).as_dict() is {"version": VERSION, "report": node};
    // its keys sort as "report", "version".
    PyObject *version = module_global(names.g_VERSION);
    if (!version)
        return -1;
    // The pairs hold it: the document's code may rebind VERSION.
    Pairs pairs;
    if (pairs.push(names.report, node) < 0 || pairs.push(names.version, version) < 0 ||
        mapping(Tag::Map, pairs) < 0)
        return -1;
    if (emit_) {
        em.finish();
        if (em.failed) {
            // The native emitter met what it cannot write (never expected:
            // its analysis sends such text to the double-quoted writer).
            // Before any Python code has run the generic route writes the
            // document; after it the library writes the text from the
            // recorded nodes, running none of that code again.
            if (!ran_)
                return decline();
            emit_ = false;
        }
        // The library writes the text after every representer has run: code
        // that changed it meanwhile changes the whole text.
        if (ran_ && !route_unchanged())
            emit_ = false;
    }
    return 0;
}

}  // namespace kivra::campaign::yaml

namespace kivra::campaign::fast {

using guard::Outcome;
using yaml::Writer;

int init_yaml(PyObject *) {
    YamlState &yaml = state.yaml;
    state.routes.push_back(&yaml.route);
    state.routes.push_back(&yaml.finish);
    // Only here: a route found changed later never becomes the record.
    if (!yaml.record.ready && yaml::take_snapshot() > 0)
        yaml::record_counter_items();
    PyErr_Clear();
    return 0;
}

namespace {

// The document: done, declined (no exception set; no Python code has run)
// or the generic route's exception. *by_library: the library finished it.
Outcome write_yaml(PyObject *node, bool *by_library) {
    if (!state.yaml.record.ready)
        return Outcome::declined();  // recorded at import, or never
    if (!yaml::route_unchanged())
        return Outcome::declined();
    PyObject *precision = module_global(names.g_FLOAT_PRECISION);
    long p = precision && PyLong_CheckExact(precision) ? PyLong_AsLong(precision) : -1;
    // round() takes any integer; the common small ones are done here.
    if (p < 0 || p > 17) {
        PyErr_Clear();
        return Outcome::declined();
    }
    // The writer's own containers never throw; the emitter's buffer
    // (yaml/text_buffer.h) and the node entries (nodes/report_pairs.h)
    // throw std::bad_alloc when memory runs out, which run_fast makes the
    // MemoryError.
    std::unique_ptr<Writer> w(new (std::nothrow) Writer(p));
    if (!w)
        return Outcome::declined();  // no room for it: the generic route, as for any error yet
    Outcome out = guard::run_fast([&] {
        if (w->document(node) < 0)
            return w->declined() ? Outcome::declined() : Outcome::error();
        if (w->by_library_only()) {
            *by_library = true;
            return Outcome::of(w->library_text());
        }
        // The text was written into its str (yaml/text_buffer.h).
        return Outcome::of(w->em.out.take());
    });
    // Once Python code has run, a call that raised gives the generic route's
    // exception; before that the generic route is left to raise (or not)
    // exactly. Interruptions are always passed on.
    if (out.is_error() && !(w && w->ran()) && !yaml::is_interruption()) {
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
