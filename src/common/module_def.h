// A module whose functions are nanobind's keeps its State as the campaign
// module does: one static object whose references the module's m_traverse
// and m_clear report and let go of. nanobind makes the module's definition
// itself (NB_MODULE under an inner name); module_with_state() hands the
// importer a copy of that definition which also names the state's traverse
// and clear, the module's execution staying nanobind's.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include "common/capi.h"
#include "common/signed.h"

namespace kivra {

// What the State of every such module holds: the module's namespace (which
// its code reads as its globals) and the nanobind functions behind its
// signed ones. A module's State derives from it and adds its own.
struct ModuleState {
    PyObject *globals = nullptr;
    SignedFunctions signed_functions;

    int traverse(visitproc visit, void *arg) const;
    void clear();
};

// made: what the NB_MODULE's PyInit function returned; def: the module's own
// definition (static storage), filled here; name: the module's name. The
// returned object is for the module's PyInit to return. A nanobind that makes
// single-phase modules returns the module itself, which is passed on as it is
// (its state then only lives as long as the process), as is a definition
// with a traverse or clear of nanobind's own.
PyObject *module_with_state(PyObject *made, PyModuleDef &def, const char *name,
                            traverseproc traverse, inquiry clear);

namespace detail {
template <auto &State>
int traverse_state(PyObject *, visitproc visit, void *arg) {
    return State.traverse(visit, arg);
}

// What every such module does before its own start: a module executed again
// (an import retried after a failure) starts from nothing recorded; then the
// library's names, and the module's namespace.
template <auto &State>
void start_module(nanobind::module_ &m) {
    State.clear();
    if (init_common() < 0)
        throw nanobind::python_error();
    State.globals = Py_NewRef(PyModule_GetDict(m.ptr()));
}

template <auto &State>
int clear_state(PyObject *) {
    State.clear();
    return 0;
}
}  // namespace detail

}  // namespace kivra

// The module `name`: nanobind executes it with start_module() and then
// init(module), and its definition names state's traverse() and clear() as
// m_traverse and m_clear.
#define KIVRA_NANOBIND_MODULE(name, state, init)                                  \
    NB_MODULE(name##_nb, m) {                                                     \
        ::kivra::detail::start_module<state>(m);                                  \
        init(m);                                                                  \
    }                                                                             \
    extern "C" PyMODINIT_FUNC PyInit_##name(void) {                               \
        static PyModuleDef def;                                                   \
        return ::kivra::module_with_state(PyInit_##name##_nb(), def, #name,       \
                                          ::kivra::detail::traverse_state<state>, \
                                          ::kivra::detail::clear_state<state>);   \
    }
