// What JSONDumper.default makes of an object, for both of its users: the
// class's own method (encoding/dumpers.cpp) and the native JSON writer, which goes on
// by these rules where its shortcuts no longer apply (json/writer.cpp). Under
// both of them, above the nodes.
#pragma once

#include <Python.h>

namespace kivra::campaign::rules {

// {"value": r.value, "reason": r.reason if truthy, "data": r.data if truthy}
// (a new reference; nullptr with an exception set).
PyObject *result_mapping(PyObject *result);

// JSONDumper.default(self, obj) for an encoder self of that class: the value
// to write (a new reference), or nullptr with the host's exception set.
PyObject *json_default(PyObject *self, PyObject *obj);

// The base encoder's default(obj) as JSONDumper's super() finds it for self;
// raises the host's TypeError for objects it cannot serialise.
PyObject *json_base_default(PyObject *self, PyObject *obj);

}  // namespace kivra::campaign::rules
