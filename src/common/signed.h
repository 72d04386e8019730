// Functions that help() and inspect.signature can read.
//
// nanobind's function objects carry their docstring but no
// __text_signature__, so inspect.signature cannot read them (3.11 refuses,
// 3.14 reports (*args, **kwargs)). sign() puts in their place builtin
// functions of the C API whose docstring starts with a text signature and
// that hand every call on unchanged, arguments and errors alike, to the
// nanobind function; methods are wrapped so that they bind to instances as
// Python functions do.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

namespace kivra {

inline PyObject *forward_call(PyObject *target, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return PyObject_Vectorcall(target, args, static_cast<size_t>(nargs), kwnames);
}

// defs: static storage, ml_name and ml_doc set (the doc as
// "name($fn, ...)\n--\n\ntext"), ended by an entry with ml_name nullptr.
// Each owner.<ml_name> is replaced; methods: owner is a class.
inline void sign(nanobind::handle owner, PyMethodDef *defs, bool methods) {
    namespace nb = nanobind;
    nb::object module_name = owner.attr(methods ? "__module__" : "__name__");
    for (PyMethodDef *def = defs; def->ml_name; ++def) {
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forward_call));
        def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
        nb::object target = owner.attr(def->ml_name);
        nb::object fn = nb::steal(PyCFunction_NewEx(def, target.ptr(), module_name.ptr()));
        if (!fn.is_valid())
            throw nb::python_error();
        if (methods) {
            fn = nb::steal(PyInstanceMethod_New(fn.ptr()));
            if (!fn.is_valid())
                throw nb::python_error();
        }
        if (PyObject_SetAttrString(owner.ptr(), def->ml_name, fn.ptr()) < 0)
            throw nb::python_error();
    }
}

}  // namespace kivra
