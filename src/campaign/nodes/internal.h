// What the rooms of the nodes share (private to src/campaign/nodes/): the
// calls every class makes (module globals, counters, results, children), the
// walks over the host's containers, the roll-up helpers, the operations one
// class calls of another, and the description of each class that types.cpp
// makes a type of.
#pragma once

#include <Python.h>

#include "campaign/capi.h"
#include "campaign/events.h"
#include "campaign/nodes/layout.h"
#include "campaign/state.h"
#include "campaign/values.h"

namespace kivra::campaign::nodes {

// ---------------------------------------------------------------------------
// Calls into the module namespace and the framework (calls.cpp)

// A new ResultCounter(), read from the module namespace at the call.
PyObject *new_counter();
int set_new_counter(PyObject *self, PyObject *name);
// isinstance(o, <module global>)
int is_instance_of(PyObject *o, PyObject *global_name);
// os.path.<func>(arg), with os read from the module namespace at the call.
PyObject *os_path_call(PyObject *func, PyObject *arg);
// counter[key], counter[key] = value and counter[key] += delta; the
// framework's counters without their Python code (see values::counter_get).
PyObject *counter_getitem(PyObject *counter, PyObject *key);
int counter_setitem(PyObject *counter, PyObject *key, PyObject *value);
int counter_add(PyObject *counter, PyObject *key, PyObject *delta);
// a += b; the framework's result values without their Python code (see
// values::add_results).
PyObject *result_iadd(PyObject *a, PyObject *b);
// str(result).lower()
PyObject *lower_name(PyObject *result);
// Appends to a list attribute (list.append through the object's own method
// when it is a list subclass).
int append_to(PyObject *seq, PyObject *item);
// TypeError unless args is empty: the operations take keywords only.
int reject_positional(PyObject *args, const char *where);
// A private copy of the keywords, for an operation that removes keys from it.
PyObject *copy_kwargs(PyObject *kwargs);
// kw.pop(key, dflt) on a dict the caller owns.
PyObject *pop_kw(PyObject *kw, PyObject *key, PyObject *dflt);
// Creates <global cls>(parent=self, **kwargs), appends it to self.<list_name>
// and returns it.
PyObject *add_child(PyObject *self, PyObject *args, PyObject *kwargs, PyObject *cls_name,
                    PyObject *list_name, const char *where);

// Iterates obj's `.items()` pairs, calling fn(key, value) -> int.
template <class Fn>
int for_each_item(PyObject *mapping, Fn &&fn) {
    if (PyDict_CheckExact(mapping)) {
        // dict.items() of an exact dict cannot be overridden; walk it directly
        // while holding the dict and each pair, and fail where the items
        // iterator would when the callee changes the dictionary: at the next
        // step, on a new size, or on finding more entries than it had.
        object keep = ref(mapping);
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(mapping), remaining = size;
        PyObject *k, *v;
        for (;;) {
            if (PyDict_GET_SIZE(mapping) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
            if (!PyDict_Next(mapping, &pos, &k, &v))
                return 0;
            if (remaining-- == 0) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                return -1;
            }
            object key = ref(k), value = ref(v);
            if (fn(key.ptr(), value.ptr()) < 0)
                return -1;
        }
    }
    object items = own(call_method0(mapping, names.items));
    if (!items.is_valid())
        return -1;
    object it = own(PyObject_GetIter(items.ptr()));
    if (!it.is_valid())
        return -1;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        object pair = own(raw);
        object tup = own(PySequence_Tuple(pair.ptr()));
        if (!tup.is_valid()) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                             Py_TYPE(pair.ptr())->tp_name);
            }
            return -1;
        }
        Py_ssize_t n = PyTuple_GET_SIZE(tup.ptr());
        if (n != 2) {
            if (n < 2)
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                             n);
            else
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            return -1;
        }
        if (fn(PyTuple_GET_ITEM(tup.ptr(), 0), PyTuple_GET_ITEM(tup.ptr(), 1)) < 0)
            return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Iterates any iterable, calling fn(item) -> int (1 stops early).
template <class Fn>
int for_each(PyObject *iterable, Fn &&fn) {
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        // Index-based like the list iterator, so growth during the walk is seen.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(iterable); i++) {
            object item = ref(PySequence_Fast_GET_ITEM(iterable, i));
            int r = fn(item.ptr());
            if (r < 0)
                return -1;
            if (r > 0)
                return 0;
        }
        return 0;
    }
    object it = own(PyObject_GetIter(iterable));
    if (!it.is_valid())
        return -1;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        object item = own(raw);
        int r = fn(item.ptr());
        if (r < 0)
            return -1;
        if (r > 0)
            return 0;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Results and counters rolled up from children (rollup.cpp)

// Sum of results from the integer 0; None when the total equals 0.
PyObject *total_or_none(PyObject *total);

// Sum of the children's results that are not None (subject to `keep`).
template <class Keep>
PyObject *sum_results(PyObject *children, Keep &&keep) {
    object total = ref(state.nodes.zero);
    int rc = for_each(children, [&](PyObject *c) -> int {
        object r = own(get(c, names.result));
        if (!r.is_valid())
            return -1;
        if (r.ptr() == Py_None)
            return 0;
        int k = keep(c);
        if (k <= 0)
            return k;
        guard::Outcome o = values::add_results(total.ptr(), r.ptr());
        object s = own(o.is_declined() ? PyNumber_Add(total.ptr(), r.ptr()) : o.release());
        if (!s.is_valid())
            return -1;
        total = s;
        return 0;
    });
    if (rc < 0)
        return nullptr;
    return total_or_none(total.ptr());
}

// Whether a child's result counts: unless its result_rollup is set (not
// None) and false; unless it is the value False itself. 1, 0 or -1.
int rollup_not_excluded(PyObject *c);
int rollup_not_false(PyObject *c);
// The end of the campaign's and the task's roll-up of one child: its health
// result combined in and its nine health counts added, when it has one.
int add_health_of(PyObject *self, PyObject *child);
// target[key] += count for every pair of counter.items().
int add_counter_items(PyObject *target, PyObject *counter);
// New summary, pluginsummary and health_summary counters.
int reset_counters(PyObject *self);

// ---------------------------------------------------------------------------
// Operations of one class that another calls

// base.cpp
struct NodeClass;
// Gives the attributes of c's own table their first values, in its order.
int set_first_values(PyObject *self, const NodeClass &c);
int sub_init_prologue(PyObject *self, PyObject *args, PyObject *kwds, const char *where);
PyObject *base_start_impl(PyObject *self, PyObject *kwargs);
PyObject *base_stop_impl(PyObject *self, PyObject *kw);
PyObject *base_stop(PyObject *self, PyObject *args, PyObject *kwargs);
int readonly_set(PyObject *self, PyObject *, void *closure);
// report.cpp: to_report_data() of every node, and its body
PyObject *base_to_report_data(PyObject *self, PyObject *);
PyObject *base_to_report_data_impl(PyObject *self);
// path.cpp: fullid or idlist of an exact native node whose whole path is
// exact native nodes with text ids, as the getters compute them, which runs
// no code there: 1 with the value in *out, 0 when the path is another one,
// -1 on error.
int plain_path_entry(PyObject *self, PyObject *name, PyObject **out);
// logs.cpp: "file" = basename(logfile), then "begin"; logs["size"] =
// getsize(logfile) - logs["begin"], or -1 on OSError.
int start_logs(PyObject *self, PyObject *logfile);
int measure_size(PyObject *logs, PyObject *logfile);
// The roll-ups, which call_roll_up (base.cpp) calls directly for a pristine
// node.
PyObject *campaign_roll_up(PyObject *self, PyObject *);
PyObject *task_roll_up(PyObject *self, PyObject *);
PyObject *plugin_roll_up(PyObject *self, PyObject *);

// ---------------------------------------------------------------------------
// The classes' tables (each class's room) and what types.cpp makes of them

// A method table entry's function, whatever its signature.
#define KIVRA_NODE_FN(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// The operations a listener hears of, called from Python: the event is told
// once the whole operation succeeded (inner calls, such as a task's stop
// calling the base stop, are not wrapped). A: how the argument the listener
// gets is found.
enum class Arg { Keywords, Detail, None };

template <PyObject *(*F)(PyObject *, PyObject *, PyObject *), NodeEvent E, Arg A = Arg::Keywords>
PyObject *heard(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (!N(self)->listener)
        return F(self, args, kwargs);
    if (N(self)->listener->before(self, E) < 0)
        return nullptr;
    ++N(self)->in_op;
    PyObject *r = F(self, args, kwargs);
    --N(self)->in_op;
    if (r) {
        PyObject *arg = nullptr;
        if (A == Arg::Keywords) {
            arg = kwargs;
        } else if (A == Arg::Detail) {
            // add_detail took exactly one argument, by position or keyword.
            if (args && PyTuple_GET_SIZE(args) == 1)
                arg = PyTuple_GET_ITEM(args, 0);
            else if (kwargs && PyDict_GET_SIZE(kwargs) == 1)
                arg = PyDict_GetItemWithError(kwargs, names.detail);
        }
        if (N(self)->listener->changed(self, E, arg) < 0)
            Py_CLEAR(r);
    }
    return r;
}

// A native node class: types.cpp makes its type, in the order of NodeKind.
struct NodeClass {
    NodeKind kind;
    const char *qualname;  // kivra.reporter.campaign.<name>
    const char *name;
    const char *doc;
    initproc init;
    PyMethodDef *methods;
    const AttrDef *attrs;          // its own slot attributes, in slot order; ends with a null name
    const PyGetSetDef *computed;   // its computed attributes; ends with a null name
    const char *const *arg_order;  // _ARG_ORDER; ends with nullptr
};

extern const NodeClass base_class, campaign_class, task_class, plugin_class, section_class;

// cls(parent=parent, **kwargs) for an exact native Task, Plugin or Section
// class as recorded at import, when the keywords are those a node takes (id
// and seq_num, type optional): what type's call does then (the class's
// __new__, then its __init__: the base's arguments and its first values),
// without the keyword dictionary the generic call builds and parses. nullptr
// with no error set for anything else, where the generic call runs and
// raises what it raises; nullptr with an error when making the node failed.
PyObject *new_native_node(PyObject *cls, PyObject *parent, PyObject *kwargs);

// attrs.cpp: vars(node) and node.__dict__.
PyObject *node_get_dict(PyObject *self, void *);
int node_set_dict(PyObject *self, PyObject *value, void *);
int init_attrs_type();
// pickle.cpp
PyObject *node_getstate(PyObject *self, PyObject *);
PyObject *node_setstate(PyObject *self, PyObject *state);
// path.cpp
PyObject *node_fullid(PyObject *self, void *);
PyObject *node_idlist(PyObject *self, void *);

}  // namespace kivra::campaign::nodes
