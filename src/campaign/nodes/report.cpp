// A node's mapping for the results document: to_report_data(), and the same
// entries handed to a writer one by one (report_items, node.h) without
// building the dictionary, with VALUE_IGNORE's test made natively while it
// is as bound at import.
#include "campaign/nodes/internal.h"

namespace kivra::campaign {

namespace nodes {

namespace {

// Every call below that may run Python code is preceded or followed (with
// no check between) by guard::python_may_have_run(): the facts a loop relies
// on are looked at again once code_epoch() has moved, and a reader that
// compares code_epoch() before and after knows whether code may have run.

// Whether looking an exact text up among the dict's keys runs no code: every
// key is an exact text too.
inline bool text_keys_only(PyObject *d) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v))
        if (!PyUnicode_CheckExact(k))
            return false;
    return true;
}

// VALUE_IGNORE as bound at import is still [None, [], {}] (the same list
// holding the same None and the same two containers, both still empty).
inline bool ignore_pristine(PyObject *ignore) {
    return ignore == state.nodes.ignore && state.nodes.ignore_guards.intact();
}

// v in [None, [], {}] for values whose comparisons run no code: 1 or 0, and
// -1 for any other value.
int ignored_natively(PyObject *v) {
    if (v == Py_None)
        return 1;
    if (PyList_CheckExact(v))
        return PyList_GET_SIZE(v) == 0;
    if (PyDict_CheckExact(v))
        return PyDict_GET_SIZE(v) == 0;
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
        PyBool_Check(v) || PyTuple_CheckExact(v) || values::result_outside_ignore(v))
        return 0;
    // A class with object's own comparison (a node, a counter, a plain
    // object) compares unequal to all three without running code.
    if (Py_TYPE(v)->tp_richcompare == PyBaseObject_Type.tp_richcompare)
        return 0;
    return -1;
}

// v in VALUE_IGNORE, decided natively while VALUE_IGNORE is as bound at import.
// known: the caller found ignore pristine and nothing has run since.
int ignored(PyObject *ignore, PyObject *v, bool known = false) {
    guard::Routes &route = state.nodes.ignore_route;
    if (known || ignore_pristine(ignore)) {
        int r = ignored_natively(v);
        if (r >= 0) {
            route.note_native();
            return r;
        }
    }
    route.note_generic();
    guard::python_may_have_run();  // the comparisons of the generic test
    return PySequence_Contains(ignore, v);
}

// The class attribute _ARG_ORDER of an exact native node, read as the generic
// attribute lookup reads it when that runs no code: a plain list found along
// the MRO and no instance attributes that could shadow it. nullptr (no
// exception set) when the lookup has to be the generic one.
inline PyObject *plain_order(PyObject *self) {
    if (pristine_kind(self) < 0)
        return nullptr;
    PyObject *d = N(self)->dict;
    if (d && PyDict_GET_SIZE(d))
        return nullptr;  // its keys' comparisons may run code
    PyObject *order = _PyType_Lookup(Py_TYPE(self), names._ARG_ORDER);
    return order && PyList_CheckExact(order) ? Py_NewRef(order) : nullptr;
}

// The entries of the node's mapping for the results document, in order. The
// sink marks the moments at which it may run code itself (a key added by its
// hash).
template <class Sink>
int report_entries(PyObject *self, Sink &&sink) {
    object order = own(plain_order(self));
    if (!order.is_valid()) {
        guard::python_may_have_run();  // the generic attribute lookup
        order = own(get(self, names._ARG_ORDER));
        if (!order.is_valid())
            return -1;
    }
    // Another iterable's iterator runs code at every step, the last included.
    const bool steps_run_code = !PyList_CheckExact(order.ptr()) && !PyTuple_CheckExact(order.ptr());
    // What the loop reads for each name (the node's class as recorded,
    // VALUE_IGNORE as bound at import) is looked at again once code may have
    // run since it was last looked at, as the plain loop would meet a change;
    // until then it cannot have changed and is not checked again.
    int kind = -1;
    bool ignore_ok = false;
    unsigned long long checked = 0;  // code_epoch() when last looked at (it starts at 1)
    int rc = for_each(order.ptr(), [&](PyObject *k) -> int {
        if (steps_run_code)
            guard::python_may_have_run();
        if (code_epoch() != checked) {
            kind = pristine_kind(self);
            ignore_ok =
                kind >= 0 && ignore_pristine(guard::dict_peek(module_dict, names.g_VALUE_IGNORE));
            checked = code_epoch();
        }
        PyObject **slot = kind >= 0 ? slot_for(self, kind, k) : nullptr;
        // A pending empty list is left out as [] would be, without making it.
        if (slot && ignore_ok && !*slot && pending(N(self), slot_index(self, slot)))
            return 0;
        object v;
        if (slot) {
            // A slot of an exact native node, read as nget_or_none reads it.
            if (!*slot && pending(N(self), slot_index(self, slot))) {
                // Making a list may collect garbage, whose finalizers are code.
                guard::python_may_have_run();
                if (realize(self, slot_index(self, slot)) < 0)
                    return -1;
            }
            v = ref(*slot ? *slot : Py_None);
        } else {
            PyObject *got = nullptr;
            int plain = kind >= 0 && (k == names.fullid || k == names.idlist)
                            ? plain_path_entry(self, k, &got)
                            : 0;
            if (plain < 0)
                return -1;
            if (plain) {
                v = own(got);
            } else {
                guard::python_may_have_run();  // the generic attribute lookup
                v = own(getattr_or_none(self, k));
                if (!v.is_valid())
                    return -1;
            }
        }
        // VALUE_IGNORE is the list checked above, and nothing has run since.
        const bool known = ignore_ok && code_epoch() == checked;
        object ign;
        if (known) {
            ign = ref(state.nodes.ignore);
        } else {
            PyObject *ignore = module_global(names.g_VALUE_IGNORE);
            if (!ignore)
                return -1;
            ign = ref(ignore);
        }
        int skip = ignored(ign.ptr(), v.ptr(), known);
        if (skip < 0)
            return -1;
        if (skip)
            return 0;
        return sink(k, v.ptr());
    });
    if (steps_run_code)
        guard::python_may_have_run();  // the step that ended the walk
    return rc;
}

}  // namespace

PyObject *base_to_report_data_impl(PyObject *self) {
    object d = own(PyDict_New());
    if (!d.is_valid())
        return nullptr;
    bool mixed = false;  // a key that is no exact text was added
    auto add = [&](PyObject *k, PyObject *v) {
        // Such a key may run code by its hash and comparisons, now and
        // whenever a key is added after it.
        mixed = mixed || !PyUnicode_CheckExact(k);
        int r = PyDict_SetItem(d.ptr(), k, v);
        if (mixed)
            guard::python_may_have_run();
        return r;
    };
    if (report_entries(self, add) < 0)
        return nullptr;
    return d.release().ptr();
}

PyObject *base_to_report_data(PyObject *self, PyObject *) {
    return base_to_report_data_impl(self);
}

}  // namespace nodes

guard::Outcome report_items(PyObject *node, ReportSink sink, void *ctx) {
    using namespace nodes;
    int k = method_kind(node, names.to_report_data);
    if (k < 0)
        return guard::Outcome::declined();
    // method_kind looked the name up among the instance's own attributes,
    // whose keys' comparisons may run code unless they are all texts.
    if (N(node)->dict && PyDict_GET_SIZE(N(node)->dict) && !text_keys_only(N(node)->dict))
        guard::python_may_have_run();
    if (report_entries(node, [&](PyObject *key, PyObject *v) { return sink(ctx, key, v); }) < 0)
        return guard::Outcome::error();
    if (k == 4) {
        // The sink may have run code: the attribute is read as the generic
        // to_report_data reads it, the slot while the class is as recorded.
        if (pristine_kind(node) < 0)
            guard::python_may_have_run();
        object rr = own(get(node, names.result_rollup));
        if (!rr.is_valid())
            return guard::Outcome::error();
        if (rr.ptr() == Py_False && sink(ctx, names.ignore, Py_True) < 0)
            return guard::Outcome::error();
    }
    return guard::Outcome::done();
}

}  // namespace kivra::campaign
