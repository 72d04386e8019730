// What the native JSON writer borrows from JSONDumper (encoding.cpp): the
// generic rule for an object it does not write itself, so that it can go on
// by that rule where its own shortcuts no longer apply.
#pragma once

#include <Python.h>

namespace kivra::campaign::encoding {
// JSONDumper.default(self, obj) for an encoder self of that class: the value
// to write (a new reference), or nullptr with the host's exception set.
PyObject *json_default(PyObject *self, PyObject *obj);
// The base encoder's default(obj) as JSONDumper's super() finds it for self;
// raises the host's TypeError for objects it cannot serialise.
PyObject *json_base_default(PyObject *self, PyObject *obj);
}  // namespace kivra::campaign::encoding
