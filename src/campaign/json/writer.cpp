// Native JSON writer of the results document.
//
// The generic route of dump_json is json.dumps(ReportHeader(node).as_dict(),
// cls=JSONDumper): the host's encoder, calling back into JSONDumper.default
// for every node, result, counter and time stamp. This writer produces the
// same text in one native pass over the same objects. It must be invisible:
//  - it starts only while every name and class the generic route goes
//    through is as recorded at import (JsonRecord and its guards);
//  - it follows the host encoder's rules, including its treatment of
//    str/int/float/list/tuple/dict subclasses and the copies it takes (a
//    node's to_report_data whole before any of it is written, a mapping's
//    items as the interpreter's encoder reads them);
//  - after every call that may run Python code (to_report_data, repr, str,
//    a property, a truth, items(), an iterator, an object's own attribute
//    lookup) it checks again what default() reads before relying on it, and
//    where a shortcut no longer applies it goes on by default()'s own rule,
//    or hands the value to the host's own machinery (PyMapping_Items, the C
//    encoder) so that each piece of that code runs as often as there;
//  - default() is called on a JSONDumper as the generic route made its own,
//    before anything was written;
//  - it declines only while no Python code has run; after that its errors
//    are the generic route's (cycles, keys, "not JSON serializable"
//    included). Interruptions (exceptions that are not Exception
//    subclasses, such as KeyboardInterrupt) are always passed on.
//
// Inside the writer every step answers as the C API does: 0, or -1 with the
// exception set; or -1 with nothing set when it declined (declined(), only
// while no Python code has run). Its entry points turn that into an Outcome.
#include "campaign/json/writer.h"

#include <Python.h>
#include <datetime.h>

#include <cstdint>

#include "campaign/json/record.h"
#include "campaign/json/rules.h"
#include "campaign/json/text.h"
#include "campaign/nodes/node.h"
#include "campaign/nodes/report_pairs.h"
#include "campaign/state.h"
#include "campaign/values.h"
#include "common/recursion.h"

namespace kivra::campaign::fast {
namespace {

using json::host_encoder;
using json::kEncodingWhere;
using json::metaclasses_plain;
using json::originals_intact;
using json::plain_items;
using json::plain_lookup;

// A growing array of object pointers that never throws: reserve() and
// push() answer -1 with MemoryError set when it cannot grow. It owns no
// reference; its users say which of theirs are held.
class PtrStack {
public:
    PtrStack() = default;
    PtrStack(const PtrStack &) = delete;
    PtrStack &operator=(const PtrStack &) = delete;
    ~PtrStack() { PyMem_Free(items_); }

    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    PyObject *operator[](size_t i) const { return items_[i]; }
    PyObject *const *begin() const { return items_; }
    PyObject *const *end() const { return items_ + size_; }
    int reserve(size_t n) {
        if (n <= cap_)
            return 0;
        void *p = PyMem_Realloc(items_, n * sizeof(PyObject *));
        if (!p) {
            PyErr_NoMemory();
            return -1;
        }
        items_ = static_cast<PyObject **>(p);
        cap_ = n;
        return 0;
    }
    int push(PyObject *o) {
        if (size_ == cap_ && reserve(cap_ ? 2 * cap_ : 8) < 0)
            return -1;
        items_[size_++] = o;
        return 0;
    }
    // Only after reserve(): room for n more is there.
    void push_reserved(PyObject *o) { items_[size_++] = o; }
    void pop() { --size_; }
    void shrink(size_t n) { size_ = n; }

private:
    PyObject **items_ = nullptr;
    size_t size_ = 0, cap_ = 0;
};

class Writer {
public:
    // first_capacity: the text's first allocation (a whole document is
    // large, a single value mostly small).
    explicit Writer(size_t first_capacity = 1 << 16) : out_(first_capacity) {}
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    ~Writer() {
        // Levels and pairs still held here were left by a step that failed
        // half way.
        for (size_t i = 0; i < active_.size(); ++i)
            Py_LeaveRecursiveCall();
        for (PyObject *o : held_)
            Py_DECREF(o);
        Py_XDECREF(encoder_);
    }

    // Room for the levels and pairs of a whole document, made at its start.
    int prepare_document() { return active_.reserve(64) < 0 || held_.reserve(256) < 0 ? -1 : 0; }

    // Writes o: 0, or -1 (see the top of the file). Once Python code may
    // have run (ran()), it never declines: it goes on by the generic rule,
    // and a failure is the exception the generic route raises.
    int value(PyObject *o);
    bool ran() const { return ran_; }
    bool declined() const { return declined_; }
    // The host encoder's notes on an error passing out of an item of a list
    // or mapping, or out of what default() gave for an object: each passes
    // on the step's answer r.
    int noted_index(int r, PyObject *seq, Py_ssize_t i) {
        return r == 0 ? 0 : note("when serializing %T item %zd", seq, i);
    }
    int noted_item(int r, PyObject *dct, PyObject *key) {
        return r == 0 ? 0 : note("when serializing %T item %R", dct, key);
    }
    // An item of the dict that default() builds.
    int noted_dict_item(int r, PyObject *key) {
        return r == 0 ? 0 : note("when serializing dict item %R", key);
    }
    int noted_object(int r, PyObject *o) {
        return r == 0 ? 0 : note("when serializing %T object", o);
    }
    template <typename... Args>
    int note(const char *format, Args... args);
    // The document, {"version": version, "report": value}, or value alone
    // when version is null; then its text (a new reference; nullptr with the
    // exception set).
    int document(PyObject *version, PyObject *value);
    PyObject *finish() { return out_.finish(); }

private:
    // Gives up on the document: the generic route writes it. Only while no
    // Python code has run.
    int decline() {
        declined_ = true;
        return -1;
    }
    int sequence(PyObject *seq);
    int sequence_copy(PyObject *seq);
    int mapping(PyObject *dct);
    int key(PyObject *k);
    int other(PyObject *o);
    int datetime(PyObject *o);
    int result(PyObject *o);
    int counter(PyObject *o);
    int by_default(PyObject *o, bool base);
    int by_host(PyObject *o);
    int make_encoder();
    int node_pairs(PyObject *o, const ReportPairs &pairs);
    int write_default_value(PyObject *o, PyObject *v);
    int pairs(PyObject *dct, PyObject *items);
    int enter(PyObject *container);
    void leave() {
        active_.pop();
        Py_LeaveRecursiveCall();
    }
    // Python code may have run: from here on every guard is checked again
    // before it is relied on, and giving up is no longer allowed.
    void python_ran() {
        guard::python_may_have_run();
        ran_ = true;
        results_checked_ = counters_checked_ = dispatch_checked_ = false;
    }
    bool results_native() {
        if (!results_checked_) {
            results_native_ = values::result_readers_native();
            results_checked_ = true;
        }
        return results_native_;
    }
    bool counters_native() {
        if (!counters_checked_) {
            counters_native_ = values::counter_readers_native();
            counters_checked_ = true;
        }
        return counters_native_;
    }
    bool dispatch_native();

    bool ran_ = false, declined_ = false;
    bool results_native_ = false, counters_native_ = false, dispatch_native_ = false;
    bool results_checked_ = false, counters_checked_ = false, dispatch_checked_ = false;
    PyObject *encoder_ = nullptr;  // a JSONDumper for the base default, made when needed
    json::Text out_;
    // Containers and objects being written, innermost last: meeting one
    // again is a cycle, which the host encoder reports as an error.
    PtrStack active_;
    // The (key, value) pairs of the mappings being written, held: the host
    // encoder writes a copy of the items, whatever the values' code does to
    // the mapping meanwhile.
    PtrStack held_;
    ReportPairs::Pool pairs_;
};

// Nesting deeper than this is left to the generic route: near the host's
// recursion limit only it can tell where the limit falls.
constexpr size_t kMaxDepth = 500;

// Adds a note to the error being raised, as the host encoder adds it, and
// answers -1. Only errors the generic route raises are noted: before any
// Python code has run an error is left to the generic route to raise again.
// A note that cannot be added raises its own error, the first one as its
// context, as the host does.
template <typename... Args>
int Writer::note(const char *format, Args... args) {
#if PY_VERSION_HEX >= 0x030E0000
    PyObject *add_note = state.json.record.add_note;
    if (!ran_ || declined_ || !add_note)
        return -1;
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *text = PyUnicode_FromFormat(format, args...);
    PyObject *done = text ? PyObject_CallFunctionObjArgs(add_note, exc, text, nullptr) : nullptr;
    Py_XDECREF(text);
    if (done) {
        Py_DECREF(done);
        PyErr_SetRaisedException(exc);
    } else {
        PyObject *failure = PyErr_GetRaisedException();
        PyException_SetContext(failure, exc);
        PyErr_SetRaisedException(failure);
    }
#else
    ((void)format, ..., (void)args);
#endif
    return -1;
}

int Writer::enter(PyObject *container) {
    // Before any Python code has run, the generic route can be left to tell
    // where the limit falls; afterwards only the recursion guard limits.
    if (!ran_ && active_.size() >= kMaxDepth)
        return decline();
    for (PyObject *o : active_)
        if (o == container) {
            if (!ran_)
                return decline();
            PyErr_SetString(PyExc_ValueError, "Circular reference detected");
            return -1;
        }
    // One level of the shared recursion guard, left in leave().
    if (stack_nearly_exhausted()) {
        if (!ran_)
            return decline();
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", kEncodingWhere);
        return -1;
    }
    if (Py_EnterRecursiveCall(kEncodingWhere)) {
        if (ran_)
            return -1;
        PyErr_Clear();
        return decline();
    }
    if (active_.push(container) < 0) {
        Py_LeaveRecursiveCall();
        return -1;
    }
    return 0;
}

int Writer::value(PyObject *o) {
    if (o == Py_None)
        return out_.lit("null");
    if (o == Py_True)
        return out_.lit("true");
    if (o == Py_False)
        return out_.lit("false");
    if (PyUnicode_Check(o))
        return out_.string(o);
    if (PyLong_Check(o))
        return out_.integer(o);
    if (PyFloat_Check(o))
        return out_.floating(PyFloat_AS_DOUBLE(o));
    // Deeper than the writer goes once Python code has run: the host
    // encoder writes the rest, and tells where its limit falls.
    if (ran_ && active_.size() >= kMaxDepth)
        return by_host(o);
    if (PyList_Check(o) || PyTuple_Check(o))
        return sequence(o);
    if (PyDict_Check(o))
        return mapping(o);
    return other(o);
}

// A list or tuple subclass: the host encoder writes a list made by the
// subclass's iterator (PySequence_Fast), made from the iterator alone, so a
// length the subclass reports of itself is never asked.
int Writer::sequence_copy(PyObject *seq) {
    getiterfunc base_iter = PyList_Check(seq) ? PyList_Type.tp_iter : PyTuple_Type.tp_iter;
    if (Py_TYPE(seq)->tp_iter != base_iter)
        python_ran();
    PyObject *it = PyObject_GetIter(seq);
    PyObject *message = state.json.record.sequence_message;
    if (!it && message && PyErr_ExceptionMatches(PyExc_TypeError))
        PyErr_SetObject(PyExc_TypeError, message);
    PyObject *copy = it ? PySequence_List(it) : nullptr;
    Py_XDECREF(it);
    if (!copy)
        return -1;
    int r;
    if (PyList_GET_SIZE(copy) == 0) {
        r = out_.lit("[]");
    } else if ((r = enter(seq)) == 0) {
        r = out_.lit("[");
        for (Py_ssize_t i = 0; r == 0 && i < PyList_GET_SIZE(copy); ++i) {
            PyObject *item = Py_NewRef(PyList_GET_ITEM(copy, i));
            if (i == 0 || (r = out_.lit(", ")) == 0)
                r = noted_index(value(item), seq, i);
            Py_DECREF(item);
        }
        if (r == 0)
            r = out_.lit("]");
        leave();
    }
    Py_DECREF(copy);
    return r;
}

int Writer::sequence(PyObject *seq) {
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq))
        return sequence_copy(seq);
    const bool is_list = PyList_Check(seq);
    Py_ssize_t n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
    if (n == 0)
        return out_.lit("[]");
    if (enter(seq) < 0)
        return -1;
    int r = out_.lit("[");
    // The size is read afresh each turn (writing an item may run code that
    // changes the list), and each item is held while it is written.
    for (Py_ssize_t i = 0; r == 0; ++i) {
        n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
        if (i >= n)
            break;
        PyObject *item = is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
        Py_INCREF(item);
        if (i == 0 || (r = out_.lit(", ")) == 0)
            r = noted_index(value(item), seq, i);
        Py_DECREF(item);
    }
    if (r == 0)
        r = out_.lit("]");
    leave();
    return r;
}

int Writer::key(PyObject *k) {
    if (PyUnicode_Check(k))
        return out_.string(k);
    if (PyFloat_Check(k))
        return out_.lit("\"") < 0 || out_.floating(PyFloat_AS_DOUBLE(k)) < 0 ? -1 : out_.lit("\"");
    if (k == Py_True)
        return out_.lit("\"true\"");
    if (k == Py_False)
        return out_.lit("\"false\"");
    if (k == Py_None)
        return out_.lit("\"null\"");
    if (PyLong_Check(k))
        return out_.lit("\"") < 0 || out_.integer(k) < 0 ? -1 : out_.lit("\"");
    // The host encoder's TypeError for other keys (left to it while it can
    // still raise it itself).
    if (!ran_)
        return decline();
    PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                 Py_TYPE(k)->tp_name);
    return -1;
}

int Writer::mapping(PyObject *dct) {
    if (PyDict_GET_SIZE(dct) == 0)
        return out_.lit("{}");
    // The host encoder marks the mapping before it asks a subclass for its
    // items: a cycle is found before any of the subclass's code runs.
    if (enter(dct) < 0)
        return -1;
    const bool exact = PyDict_CheckExact(dct);
    int r;
#if PY_VERSION_HEX >= 0x030C0000
    if (exact) {
        // From 3.12 on the host encoder walks an exact dict itself, live: a
        // key removed meanwhile is not written, one added may be.
        r = out_.lit("{");
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool first = true;
        while (r == 0 && PyDict_Next(dct, &pos, &k, &v)) {
            Py_INCREF(k);
            Py_INCREF(v);
            if ((first || (r = out_.lit(", ")) == 0) && (r = key(k)) == 0 &&
                (r = out_.lit(": ")) == 0)
                r = noted_item(value(v), dct, k);
            first = false;
            Py_DECREF(k);
            Py_DECREF(v);
        }
        if (r == 0)
            r = out_.lit("}");
        leave();
        return r;
    }
#endif
    if (exact || plain_items(dct)) {
        // The copy the host encoder takes (PyMapping_Items), as held pairs
        // (room made first: no reference is taken that is not kept).
        const size_t base = held_.size();
        const size_t need = base + 2 * static_cast<size_t>(PyDict_GET_SIZE(dct));
        if (held_.capacity() < need &&
            held_.reserve(need > 2 * held_.capacity() ? need : 2 * held_.capacity()) < 0) {
            leave();
            return -1;
        }
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(dct, &pos, &k, &v)) {
            held_.push_reserved(Py_NewRef(k));
            held_.push_reserved(Py_NewRef(v));
        }
        r = out_.lit("{");
        for (size_t i = base; r == 0 && i < held_.size(); i += 2) {
            if ((i == base || (r = out_.lit(", ")) == 0) && (r = key(held_[i])) == 0 &&
                (r = out_.lit(": ")) == 0)
                r = noted_item(value(held_[i + 1]), dct, held_[i]);
        }
        if (r == 0)
            r = out_.lit("}");
        for (size_t i = base; i < held_.size(); ++i)
            Py_DECREF(held_[i]);
        held_.shrink(base);
    } else {
        // The host's own call: one lookup of items, one call, its result
        // made a list (with the host's errors for what is no iterable), each
        // item then checked for a pair by pairs().
        python_ran();
        PyObject *items = PyMapping_Items(dct);
        r = items ? pairs(dct, items) : -1;
        Py_XDECREF(items);
    }
    leave();
    return r;
}

// The items of a mapping as the host encoder writes them: a list of pairs.
int Writer::pairs(PyObject *dct, PyObject *items) {
    int r = out_.lit("{");
    for (Py_ssize_t i = 0; r == 0 && i < PyList_GET_SIZE(items); ++i) {
        PyObject *item = Py_NewRef(PyList_GET_ITEM(items, i));
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
            r = -1;
        } else if ((i == 0 || (r = out_.lit(", ")) == 0) &&
                   (r = key(PyTuple_GET_ITEM(item, 0))) == 0 && (r = out_.lit(": ")) == 0) {
            r = noted_item(value(PyTuple_GET_ITEM(item, 1)), dct, PyTuple_GET_ITEM(item, 0));
        }
        Py_DECREF(item);
    }
    return r == 0 ? out_.lit("}") : r;
}

// Whether the classes JSONDumper.default tests against are still the ones
// recorded at import, so that exact instances may be told by their class.
bool Writer::dispatch_native() {
    if (!dispatch_checked_) {
        // default() tests a result against the node class first, and a
        // counter against both classes before it: each failed test asks the
        // object for its __class__, by its class's own lookup.
        const JsonRecord &rec = state.json.record;
        auto *test_result = reinterpret_cast<PyTypeObject *>(rec.test_result);
        auto *result_counter = reinterpret_cast<PyTypeObject *>(rec.result_counter);
        dispatch_native_ =
            state.json.dispatch_guards.intact() && metaclasses_plain() &&
            (!rec.plain_result_class ||
             (_PyType_Lookup(test_result, names.dunder_class) == rec.object_class_descr &&
              plain_lookup(test_result))) &&
            (!rec.plain_counter_class ||
             (_PyType_Lookup(result_counter, names.dunder_class) == rec.object_class_descr &&
              plain_lookup(result_counter)));
        dispatch_checked_ = true;
    }
    return dispatch_native_;
}

// The objects the encoder hands to JSONDumper.default, in its order of tests.
int Writer::other(PyObject *o) {
    enum class Kind {
        kNode,
        kResult,
        kCounter,
        kDatetime,
        kException,
        kGeneric
    } kind = Kind::kGeneric;
    const JsonRecord &rec = state.json.record;
    PyTypeObject *tp = Py_TYPE(o);
    auto *report_base = reinterpret_cast<PyTypeObject *>(rec.report_base);
    auto *test_result = reinterpret_cast<PyTypeObject *>(rec.test_result);
    auto *result_counter = reinterpret_cast<PyTypeObject *>(rec.result_counter);
    auto *datetime_type = reinterpret_cast<PyTypeObject *>(rec.datetime);
    if (!dispatch_native()) {
        if (!ran_)
            return decline();
    } else if (tp == datetime_type) {
        // The usual objects by their exact class: none of these is a subclass
        // of a class tested before it, and none reports another __class__.
        kind = Kind::kDatetime;
    } else if (tp == Section_Type || tp == Task_Type || tp == Plugin_Type || tp == Campaign_Type) {
        kind = Kind::kNode;
    } else if (tp == test_result && rec.plain_result_class) {
        kind = Kind::kResult;
    } else if (tp == result_counter && rec.plain_counter_class) {
        kind = Kind::kCounter;
    } else if (_PyType_Lookup(tp, names.dunder_class) != rec.object_class_descr) {
        // isinstance() would believe the __class__ it reports.
        if (!ran_)
            return decline();
    } else if (PyObject_TypeCheck(o, report_base)) {
        kind = Kind::kNode;
    } else if (!plain_lookup(tp)) {
        // The tests default() makes before it finds the class ask the object
        // for its __class__ by a lookup of its own: default() itself then.
        if (!ran_)
            return decline();
    } else if (PyObject_TypeCheck(o, test_result)) {
        kind = Kind::kResult;
    } else if (PyObject_TypeCheck(o, result_counter)) {
        kind = Kind::kCounter;
    } else if (PyObject_TypeCheck(o, datetime_type)) {
        kind = Kind::kDatetime;
    } else if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(PyExc_Exception))) {
        kind = Kind::kException;
    } else if (!ran_) {
        return decline();  // the base default's TypeError, raised by the generic route
    }
    if (enter(o) < 0)
        return -1;
    int r = -1;
    switch (kind) {
        case Kind::kNode: {
            // to_report_data() is taken whole before any of it is written, as
            // default() hands it to the encoder; it may run code (VALUE_IGNORE's
            // comparisons, a subclass's own method).
            ReportPairs &pairs = pairs_.enter();
            const auto epoch = code_epoch();
            guard::Outcome collected = pairs.collect(o);
            // The guards are checked again only when code may have run (or will:
            // the generic to_report_data).
            if (code_epoch() != epoch || !collected.is_done())
                python_ran();
            if (collected.is_done()) {
                r = node_pairs(o, pairs);
            } else if (collected.is_declined()) {
                PyObject *data = PyObject_CallMethodNoArgs(o, names.to_report_data);
                r = data ? write_default_value(o, data) : -1;
                Py_XDECREF(data);
            }
            pairs_.leave();
            break;
        }
        case Kind::kResult:
            r = result(o);
            break;
        case Kind::kCounter:
            r = counter(o);
            break;
        case Kind::kDatetime:
            r = datetime(o);
            break;
        case Kind::kException: {
            PyObject *text = PyObject_Repr(o);
            python_ran();
            r = text ? write_default_value(o, text) : -1;
            Py_XDECREF(text);
            break;
        }
        case Kind::kGeneric:
            r = by_default(o, false);
            break;
    }
    leave();
    return r;
}

// The native to_report_data's entries, as the encoder writes the dictionary
// (one level deeper); none: the empty dictionary is falsy, default() raises.
int Writer::node_pairs(PyObject *o, const ReportPairs &pairs) {
    if (pairs.size() == 0)
        return by_default(o, true);
    RecursionGuard level(kEncodingWhere);
    if (!level.ok())
        return -1;
    if (out_.lit("{") < 0)
        return -1;
    for (std::size_t i = 0; i < pairs.size(); ++i)
        if ((i != 0 && out_.lit(", ") < 0) || key(pairs.key(i)) < 0 || out_.lit(": ") < 0 ||
            noted_dict_item(value(pairs.value(i)), pairs.key(i)) < 0)
            return noted_object(-1, o);
    return out_.lit("}");
}

// What default() does with the value a rule gave: a truthy one is written,
// anything else goes to the base class's default, which raises.
int Writer::write_default_value(PyObject *o, PyObject *v) {
    int truth = PyDict_CheckExact(v) ? PyDict_GET_SIZE(v) != 0 : PyObject_IsTrue(v);
    if (truth < 0)
        return -1;
    if (!truth)
        return by_default(o, true);
    return noted_object(value(v), o);
}

// The JSONDumper default() is called on: the generic route made its own
// before anything was written, so this one is made as that one was then,
// without running __init__ now (code a hook may have changed meanwhile).
int Writer::make_encoder() {
    if (encoder_)
        return 0;
    const JsonRecord &rec = state.json.record;
    PyObject *args = PyTuple_New(0);
    PyObject *enc = args ? PyBaseObject_Type.tp_new(rec.dumper, args, nullptr) : nullptr;
    Py_XDECREF(args);
    PyObject *attrs = enc ? PyObject_GenericGetDict(enc, nullptr) : nullptr;
    int r = attrs ? PyDict_Update(attrs, rec.dumper_state) : -1;
    Py_XDECREF(attrs);
    if (r < 0) {
        Py_XDECREF(enc);
        return -1;
    }
    encoder_ = enc;
    return 0;
}

// o written by the host's C encoder, made as JSONEncoder.iterencode makes it
// for json.dumps's defaults, its markers holding what is being written.
int Writer::by_host(PyObject *o) {
    python_ran();
    if (make_encoder() < 0)
        return -1;
    const JsonRecord &rec = state.json.record;
    PyObject *markers = PyDict_New();
    bool ok = markers != nullptr;
    for (std::size_t i = 0; ok && i < active_.size(); ++i) {
        PyObject *id = PyLong_FromVoidPtr(active_[i]);
        ok = id && PyDict_SetItem(markers, id, active_[i]) == 0;
        Py_XDECREF(id);
    }
    // The generic route's encoder calls the default it was given at its
    // start, whatever the class's is by now.
    descrgetfunc bind = Py_TYPE(rec.dumper_default)->tp_descr_get;
    PyObject *fn =
        !ok    ? nullptr
        : bind ? bind(rec.dumper_default, encoder_, reinterpret_cast<PyObject *>(rec.dumper))
               : Py_NewRef(rec.dumper_default);
    PyObject *encode = ok && fn ? host_encoder(markers, fn) : nullptr;
    PyObject *chunks =
        encode ? PyObject_CallFunction(encode, "On", o, static_cast<Py_ssize_t>(0)) : nullptr;
    PyObject *empty = chunks ? PyUnicode_FromStringAndSize("", 0) : nullptr;
    PyObject *text = empty ? PyUnicode_Join(empty, chunks) : nullptr;
    int r = -1;
    if (text && PyUnicode_IS_ASCII(text))
        r = out_.put(static_cast<const char *>(PyUnicode_DATA(text)),
                     static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    else if (text)
        PyErr_SetString(PyExc_SystemError, "the host encoder wrote other than ASCII");
    Py_XDECREF(text);
    Py_XDECREF(empty);
    Py_XDECREF(chunks);
    Py_XDECREF(encode);
    Py_XDECREF(fn);
    Py_XDECREF(markers);
    return r;
}

// JSONDumper.default itself (base false) for what the native rules above do
// not cover, or the base class's default (base true: the host's "not JSON
// serializable"), called on a JSONDumper made for the purpose.
int Writer::by_default(PyObject *o, bool base) {
    python_ran();
    if (make_encoder() < 0)
        return -1;
    PyObject *v = base ? rules::json_base_default(encoder_, o) : rules::json_default(encoder_, o);
    int r = v ? noted_object(value(v), o) : -1;
    Py_XDECREF(v);
    return r;
}

// {"value": ..., "reason": ... if truthy, "data": ... if truthy}; every
// attribute is read before anything is written, as default() builds the
// mapping first, and in its order: value, reason, reason's truth, data.
int Writer::result(PyObject *o) {
    PyObject *v = nullptr, *reason = nullptr, *data = nullptr;
    // The framework's properties only return their slots.
    bool from_slots = results_native() && values::result_slots(o, &v, &reason, &data);
    if (!from_slots) {
        python_ran();
        v = PyObject_GetAttr(o, names.value);
        reason = v ? PyObject_GetAttr(o, names.reason) : nullptr;
    }
    // The reason's own truth may run code, which may fail, or change what
    // the data slot holds: the data is then read afresh, by the property.
    int has_reason = -1;
    bool truth_ran = false;
    if (reason) {
        truth_ran = reason != Py_None && !PyUnicode_CheckExact(reason);
        if (truth_ran)
            python_ran();
        has_reason = PyObject_IsTrue(reason);
    }
    if (has_reason >= 0 && (!from_slots || truth_ran)) {
        Py_XDECREF(data);
        python_ran();
        data = PyObject_GetAttr(o, names.data);
    }
    int has_data = -1;
    if (has_reason >= 0 && data) {
        if (data != Py_None && !PyDict_CheckExact(data))
            python_ran();
        has_data = PyObject_IsTrue(data);
    }
    int r = -1;
    if (has_data >= 0) {
        r = out_.lit("{\"value\": ") < 0 || noted_dict_item(value(v), names.value) < 0 ? -1 : 0;
        if (r == 0 && has_reason)
            r = out_.lit(", \"reason\": ") < 0 || noted_dict_item(value(reason), names.reason) < 0
                    ? -1
                    : 0;
        if (r == 0 && has_data)
            r = out_.lit(", \"data\": ") < 0 || noted_dict_item(value(data), names.data) < 0 ? -1
                                                                                             : 0;
        if (r == 0)
            r = out_.lit("}");
        r = noted_object(r, o);
    }
    Py_XDECREF(v);
    Py_XDECREF(reason);
    Py_XDECREF(data);
    return r;
}

bool same_text(PyObject *a, PyObject *b) {
    return a == b ||
           (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0);
}

// A copy of the counter's data with "total" and then "success_rate" set.
int Writer::counter(PyObject *o) {
    // Only the recorded class's data is certainly its slot; a subclass's or a
    // changed class's may be a property, whose code runs (and may fail) here.
    auto *counter_type = reinterpret_cast<PyTypeObject *>(state.json.record.result_counter);
    const bool plain = counters_native() && Py_IS_TYPE(o, counter_type);
    if (!plain)
        python_ran();
    PyObject *data = PyObject_GetAttr(o, names.data);
    if (!data)
        return -1;
    long long total;
    double rate;
    int r;
    if (plain && values::native_totals(o, data, &total, &rate)) {
        // The copy, written as it would be: existing keys keep their place.
        // Its values are plain scalars: writing them runs no code.
        r = out_.lit("{");
        bool first = true, seen_total = false, seen_rate = false;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (r == 0 && PyDict_Next(data, &pos, &k, &v)) {
            if ((!first && out_.lit(", ") < 0) || out_.string(k) < 0 || out_.lit(": ") < 0) {
                r = -1;
                break;
            }
            first = false;
            if (!seen_total && same_text(k, names.total)) {
                seen_total = true;
                r = out_.whole(total);
            } else if (!seen_rate && same_text(k, names.success_rate)) {
                seen_rate = true;
                r = out_.floating(rate);
            } else {
                r = noted_dict_item(value(v), k);
            }
        }
        if (r == 0 && !seen_total)
            r = (!first && out_.lit(", ") < 0) || out_.lit("\"total\": ") < 0 ? -1
                                                                              : out_.whole(total);
        if (r == 0 && !seen_rate)
            r = out_.lit(", \"success_rate\": ") < 0 ? -1 : out_.floating(rate);
        if (r == 0)
            r = out_.lit("}");
        r = noted_object(r, o);
    } else {
        // data.copy(), then the two properties, as default() does.
        python_ran();
        PyObject *copy = PyDict_CheckExact(data) ? PyDict_Copy(data)
                                                 : PyObject_CallMethodNoArgs(data, names.copy);
        r = copy ? 0 : -1;
        PyObject *keys[2] = {names.total, names.success_rate};
        for (int i = 0; r == 0 && i < 2; ++i) {
            PyObject *item = PyObject_GetAttr(o, keys[i]);
            r = item ? PyObject_SetItem(copy, keys[i], item) : -1;
            Py_XDECREF(item);
        }
        if (r == 0)
            r = write_default_value(o, copy);
        Py_XDECREF(copy);
    }
    Py_DECREF(data);
    return r;
}

int Writer::datetime(PyObject *o) {
    if (Py_IS_TYPE(o, PyDateTimeAPI->DateTimeType) && PyDateTime_DATE_GET_TZINFO(o) == Py_None) {
        // str() of a naive datetime: ISO date and time joined by a blank,
        // microseconds only when not zero.
        char tmp[40];
        char *q = tmp;
        auto digits = [&q](int v, int width) {
            for (int i = width - 1; i >= 0; --i, v /= 10)
                q[i] = static_cast<char>('0' + v % 10);
            q += width;
        };
        *q++ = '"';
        digits(PyDateTime_GET_YEAR(o), 4);
        *q++ = '-';
        digits(PyDateTime_GET_MONTH(o), 2);
        *q++ = '-';
        digits(PyDateTime_GET_DAY(o), 2);
        *q++ = ' ';
        digits(PyDateTime_DATE_GET_HOUR(o), 2);
        *q++ = ':';
        digits(PyDateTime_DATE_GET_MINUTE(o), 2);
        *q++ = ':';
        digits(PyDateTime_DATE_GET_SECOND(o), 2);
        if (int us = PyDateTime_DATE_GET_MICROSECOND(o)) {
            *q++ = '.';
            digits(us, 6);
        }
        *q++ = '"';
        return out_.put(tmp, static_cast<size_t>(q - tmp));
    }
    PyObject *text = PyObject_Str(o);
    python_ran();
    int r = text ? write_default_value(o, text) : -1;
    Py_XDECREF(text);
    return r;
}

// ---------------------------------------------------------------------------
// The document and the entry points

int Writer::document(PyObject *version, PyObject *value) {
    if (!version)
        return this->value(value);
    if (prepare_document() < 0 || out_.lit("{\"version\": ") < 0 ||
        noted_dict_item(this->value(version), names.version) < 0 ||
        out_.lit(", \"report\": ") < 0 || noted_dict_item(this->value(value), names.report) < 0)
        return -1;
    return out_.lit("}");
}

// {"version": version, "report": value}, or value alone when version is
// null: done (the text), declined, or the generic route's exception.
guard::Outcome write_text(PyObject *version, PyObject *value) {
    // The generic route runs some levels deeper than this writer (json.dumps,
    // encode, iterencode, the calls of default: a handful on 3.11). Holding
    // well over that of the recursion limit while writing means this writer
    // never succeeds where the generic route would hit the limit.
    constexpr int kFramesBeyondOurs = 32;
    int held = 0;
    while (held < kFramesBeyondOurs && Py_EnterRecursiveCall(kEncodingWhere) == 0)
        ++held;
    guard::Outcome out = guard::Outcome::error();
    // Until the writer says otherwise: its own allocations never throw, but
    // the node entries' (report_pairs.h) may, and then the MemoryError is
    // passed on.
    bool ran = true;
    if (held == kFramesBeyondOurs) {
        Py_XINCREF(version);  // a module global: the document's code may rebind it
        out = guard::run_fast([&] {
            Writer w(version ? 1 << 16 : 1 << 10);
            int r = w.document(version, value);
            ran = w.ran();
            if (r == 0)
                return guard::Outcome::of(w.finish());
            return w.declined() ? guard::Outcome::declined() : guard::Outcome::error();
        });
        Py_XDECREF(version);
    } else {
        ran = false;  // the RecursionError of the levels held
    }
    while (held-- > 0)
        Py_LeaveRecursiveCall();
    // Once Python code has run, the error is the one the generic route
    // raises. Before, interruptions are passed on; anything else is the
    // generic route's to raise (or not) exactly.
    if (out.is_error() && !ran && PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return guard::Outcome::declined();
    }
    return out;
}

}  // namespace

int init_json(PyObject *) {
    state.routes.push_back(&state.json.route);
    // datetime.h's capsule pointer is per translation unit: this one's too,
    // for its accessors.
    PyDateTime_IMPORT;
    state.json.record.ready = PyDateTimeAPI && json::record_originals();
    if (PyErr_Occurred())
        PyErr_Clear();
    return 0;
}

guard::Outcome try_dump_value(PyObject *value) {
    guard::Scope scope;
    if (!originals_intact())
        return guard::Outcome::declined();
    return write_text(nullptr, value);
}

guard::Outcome try_dump_json(PyObject *node) {
    guard::Scope scope;
    guard::Outcome out = guard::Outcome::declined();
    // The generic route raises the NameError of a VERSION unbound.
    if (originals_intact())
        if (PyObject *version = guard::dict_peek(module_dict, names.g_VERSION))
            out = write_text(version, node);
    state.json.route.note(out);
    return out;
}

}  // namespace kivra::campaign::fast
