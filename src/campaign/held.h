// The references a part of the module state holds (json/state.h,
// yaml/state.h), reported to the cyclic GC and let go of together, from the
// one list its each_ref(f) walks: f(PyObject *&) for every reference, null or
// not.
#pragma once

#include <Python.h>

#include <initializer_list>

namespace kivra::campaign {

// f(PyObject *&) for each of these, the classes through a copy of their
// pointer (which f may clear).
template <typename F>
void each_object(F &&f, std::initializer_list<PyObject **> objects,
                 std::initializer_list<PyTypeObject **> classes = {}) {
    for (PyObject **p : objects)
        f(*p);
    for (PyTypeObject **t : classes) {
        PyObject *o = reinterpret_cast<PyObject *>(*t);
        f(o);
        *t = reinterpret_cast<PyTypeObject *>(o);
    }
}

// The part's references, for a traverse function.
template <typename Part>
int visit_refs(Part &part, visitproc visit, void *arg) {
    int r = 0;
    part.each_ref([&](PyObject *&o) {
        if (!r && o)
            r = visit(o, arg);
    });
    return r;
}

template <typename Part>
void clear_refs(Part &part) {
    part.each_ref([](PyObject *&o) { Py_CLEAR(o); });
}

}  // namespace kivra::campaign
