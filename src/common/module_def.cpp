#include "common/module_def.h"

namespace kivra {

int ModuleState::traverse(visitproc visit, void *arg) const {
    Py_VISIT(globals);
    return signed_functions.traverse(visit, arg);
}

void ModuleState::clear() {
    Py_CLEAR(globals);
    signed_functions.clear();
}

PyObject *module_with_state(PyObject *made, PyModuleDef &def, const char *name,
                            traverseproc traverse, inquiry clear) {
    if (!made || !PyObject_TypeCheck(made, &PyModuleDef_Type))
        return made;
    const PyModuleDef *inner = reinterpret_cast<PyModuleDef *>(made);
    if (inner->m_traverse || inner->m_clear)
        return made;  // nanobind's own would be lost
    // nanobind's slots, state size and m_free (which it recognises its own
    // modules by) are kept; the base is a fresh one, for the importer to
    // number this definition as its own.
    def = *inner;
    PyModuleDef_Base base = PyModuleDef_HEAD_INIT;
    def.m_base = base;
    def.m_name = name;
    def.m_traverse = traverse;
    def.m_clear = clear;
    return PyModuleDef_Init(&def);
}

}  // namespace kivra
