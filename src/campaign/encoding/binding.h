// Functions of the generic routes (JSONDumper's and YAMLDumper's methods, the
// representers) as METH_FASTCALL C functions that bind their arguments the
// way the equivalent Python functions do, with the host's wording for every
// argument error; and the small helpers dumpers.cpp and representers.cpp
// share. Part of the module frame.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include "campaign/state.h"

namespace kivra::campaign::encoding {

namespace nb = nanobind;

// The parameters of one function: all positional-or-keyword, the first
// `required` of them without a default.
struct Signature {
    const char *qualname;
    Py_ssize_t count;
    Py_ssize_t required;
    PyObject *const *const *names;  // addresses of interned names
};

// Fills out[0..count) with borrowed references (nullptr for an optional
// parameter not given): 0, or -1 with the host's TypeError set. Checks in
// the host's order: keywords, then too many positional arguments, then
// missing ones.
int bind_args(const Signature &sig, PyObject *const *args, size_t nargsf, PyObject *kwnames,
              PyObject **out);

// A METH_FASTCALL | METH_KEYWORDS function for a PyMethodDef.
template <typename F>
PyCFunction fastcall(F *func) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(func));
}
inline constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;

// A function of the module and the name it is bound under (from the name
// table, so that the name is the interned one).
struct Function {
    PyMethodDef def;
    PyObject *const *name;
};

// A module global as a strong reference: the calls in between may rebind it.
inline nb::object global(PyObject *name) {
    return nb::borrow(module_global(name));
}

}  // namespace kivra::campaign::encoding
