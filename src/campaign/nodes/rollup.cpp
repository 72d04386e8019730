// What the classes' roll-ups and computed results share (internal.h): the
// sum of the children's results, which children count, and the health and
// counts one child adds to its parent.
#include "campaign/nodes/internal.h"

namespace kivra::campaign::nodes {

namespace {

// self.health_summary[key] += child.health_summary[key] for the nine keys.
int add_health_summary(PyObject *self, PyObject *child) {
    object mine = own(get(self, names.health_summary));
    if (!mine.is_valid())
        return -1;
    object theirs = own(get(child, names.health_summary));
    if (!theirs.is_valid())
        return -1;
    for (PyObject *key : state.nodes.health_keys) {
        object v = own(counter_getitem(theirs.ptr(), key));
        if (!v.is_valid() || counter_add(mine.ptr(), key, v.ptr()) < 0)
            return -1;
    }
    return 0;
}

// self.health_result = child's when None, else += child's.
int combine_health(PyObject *self, PyObject *child_hr) {
    object hr = own(get(self, names.health_result));
    if (!hr.is_valid())
        return -1;
    if (hr.ptr() == Py_None)
        return set(self, names.health_result, child_hr);
    object sum = own(result_iadd(hr.ptr(), child_hr));
    if (!sum.is_valid())
        return -1;
    return set(self, names.health_result, sum.ptr());
}

}  // namespace

// Sum of results from the integer 0; None when the total equals 0.
PyObject *total_or_none(PyObject *total) {
    int eq = PyObject_RichCompareBool(total, state.nodes.zero, Py_EQ);
    if (eq < 0)
        return nullptr;
    if (eq)
        Py_RETURN_NONE;
    return Py_NewRef(total);
}

// A child counts unless its result_rollup is set (not None) and false.
int rollup_not_excluded(PyObject *c) {
    object rr = own(get(c, names.result_rollup));
    if (!rr.is_valid())
        return -1;
    if (rr.ptr() == Py_None)
        return 1;
    int t = PyObject_IsTrue(rr.ptr());
    return t < 0 ? -1 : t;
}

// A child counts unless its result_rollup is the value False itself.
int rollup_not_false(PyObject *c) {
    object rr = own(get(c, names.result_rollup));
    if (!rr.is_valid())
        return -1;
    return rr.ptr() != Py_False;
}

// The end of the campaign's and the task's roll-up of one child: its health
// result combined in and its nine health counts added, when it has one.
int add_health_of(PyObject *self, PyObject *child) {
    object hr = own(get(child, names.health_result));
    if (!hr.is_valid())
        return -1;
    if (hr.ptr() == Py_None)
        return 0;
    if (combine_health(self, hr.ptr()) < 0)
        return -1;
    return add_health_summary(self, child);
}

// target[key] += count for every pair of counter.items().
int add_counter_items(PyObject *target, PyObject *counter) {
    return for_each_item(counter,
                         [&](PyObject *k, PyObject *v) { return counter_add(target, k, v); });
}

int reset_counters(PyObject *self) {
    for (PyObject *n : {names.summary, names.pluginsummary, names.health_summary})
        if (set_new_counter(self, n) < 0)
            return -1;
    return 0;
}

}  // namespace kivra::campaign::nodes
