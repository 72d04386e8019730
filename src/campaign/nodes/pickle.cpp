// Copying and pickling see a node as a plain Python object would show it:
// one state dictionary holding its slot attributes and its __dict__.
#include "campaign/nodes/internal.h"

namespace kivra::campaign::nodes {

PyObject *node_getstate(PyObject *self, PyObject *) {
    NodeObject *o = N(self);
    object result = own(o->dict ? PyDict_Copy(o->dict) : PyDict_New());
    if (!result.is_valid())
        return nullptr;
    const NodeState &ns = state.nodes;
    int k = static_cast<int>(o->kind);
    for (int i = 0; i < ns.kind_nslots[k]; i++) {
        if (realize(self, ns.kind_slots[k][i].index) < 0)
            return nullptr;
        PyObject *v = o->slots[ns.kind_slots[k][i].index];
        if (v && PyDict_SetItem(result.ptr(), ns.kind_slots[k][i].name, v) < 0)
            return nullptr;
    }
    return result.release().ptr();
}

PyObject *node_setstate(PyObject *self, PyObject *state) {
    if (!PyDict_Check(state)) {
        PyErr_Format(PyExc_TypeError, "state must be a dict, not %.100s", Py_TYPE(state)->tp_name);
        return nullptr;
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(state, &pos, &k, &v)) {
        object key = ref(k), value = ref(v);
        if (PyObject_GenericSetAttr(self, key.ptr(), value.ptr()) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace kivra::campaign::nodes
