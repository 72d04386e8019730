// A module whose functions are nanobind's keeps its State as the campaign
// module does: one static object whose references the module's m_traverse
// and m_clear report and let go of. nanobind makes the module's definition
// itself (NB_MODULE under an inner name); module_with_state() hands the
// importer a copy of that definition which also names the state's traverse
// and clear, the module's execution staying nanobind's.
#pragma once

#include <Python.h>

namespace kivra {

// made: what the NB_MODULE's PyInit function returned; def: the module's own
// definition (static storage), filled here; name: the module's name. The
// returned object is for the module's PyInit to return. A nanobind that makes
// single-phase modules returns the module itself, which is passed on as it is
// (its state then only lives as long as the process), as is a definition
// with a traverse or clear of nanobind's own.
PyObject *module_with_state(PyObject *made, PyModuleDef &def, const char *name,
                            traverseproc traverse, inquiry clear);

}  // namespace kivra
