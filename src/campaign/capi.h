// Small C-API helpers of the campaign module.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

namespace kivra::campaign {

namespace nb = nanobind;
using nb::object;

// Owns a new reference (or nothing, after a failed call).
inline object own(PyObject *p) {
    return nb::steal(p);
}
inline object ref(PyObject *p) {
    return nb::borrow(p);
}

// getattr(o, name, <absent>): 1 found, 0 absent (AttributeError swallowed),
// -1 error.
inline int lookup_attr(PyObject *o, PyObject *name, PyObject **res) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(o, name, res);
#else
    return _PyObject_LookupAttr(o, name, res);
#endif
}

// The attribute `name` of super(cls, self), as a method of cls sees it (a
// new reference; nullptr on error).
inline PyObject *super_attr(PyObject *cls, PyObject *self, PyObject *name) {
    PyObject *sargs[] = {cls, self};
    object sup =
        own(PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PySuper_Type), sargs, 2, nullptr));
    if (!sup.is_valid())
        return nullptr;
    return PyObject_GetAttr(sup.ptr(), name);
}

// getattr(o, name, None) as a new reference; nullptr on error.
inline PyObject *getattr_or_none(PyObject *o, PyObject *name) {
    PyObject *res;
    int r = lookup_attr(o, name, &res);
    if (r < 0)
        return nullptr;
    if (r == 0)
        return Py_NewRef(Py_None);
    return res;
}

inline PyObject *call_method0(PyObject *self, PyObject *name) {
    PyObject *args[] = {self};
    return PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

inline PyObject *call_method1(PyObject *self, PyObject *name, PyObject *arg) {
    PyObject *args[] = {self, arg};
    return PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

inline PyObject *call1(PyObject *callable, PyObject *arg) {
    PyObject *args[] = {nullptr, arg};
    return PyObject_Vectorcall(callable, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

}  // namespace kivra::campaign
