// The dumper classes, the representers and the generic document writers
// (dumpers.cpp and representers.cpp), part of the module frame: only the frame includes this.
#pragma once

#include <Python.h>

namespace kivra::campaign::encoding {
// Creates JSONDumper and YAMLDumper and binds them in the module. Called right
// after the module constants are bound. Returns 0, or -1 with an exception set.
int create_dumpers(PyObject *module);

// Binds the seven representer functions in the module and registers the
// eleven representers on YAMLDumper. Called last. Returns 0 or -1.
int register_representers(PyObject *module);

// The document writers and the YAML hook of every node, handed down to the
// nodes through state.writers. New reference or nullptr with an exception set.
PyObject *dump_json(PyObject *node);
PyObject *dump_yaml(PyObject *node);
PyObject *to_yaml(PyObject *cls, PyObject *dumper, PyObject *data);
}  // namespace kivra::campaign::encoding
