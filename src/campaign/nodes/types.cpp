// Type construction: the five native node types made from their classes'
// tables (internal.h), in the order of NodeKind, and what the nodes record
// at import (the slots by name, VALUE_IGNORE, recursive_update, and the
// classes as they are then, for the fast paths' guards).
#include "campaign/nodes/internal.h"

#include <structmember.h>

#include "campaign/docs.h"

namespace kivra::campaign {

namespace nodes {

namespace {

#if PY_VERSION_HEX < 0x030C0000
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

PyMemberDef node_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NodeObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NodeObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// The classes in the order of their kind, with their numbers of slots.
const NodeClass *const kClasses[kNodeKinds] = {&base_class, &campaign_class, &task_class,
                                               &plugin_class, &section_class};
const Py_ssize_t kSlotCounts[kNodeKinds] = {kBaseSlots, kCampaignSlots, kTaskSlots, kPluginSlots,
                                            kSectionSlots};

// Getset tables are built at init from the computed attributes of each class
// and its slot attributes; they must outlive the types.
struct GetSetTable {
    PyGetSetDef defs[40];
};
GetSetTable getsets[kNodeKinds];

void fill_getsets(GetSetTable &t, const NodeClass &c) {
    int i = 0;
    for (const PyGetSetDef *g = c.computed; g->name; g++)
        t.defs[i++] = *g;
    for (const AttrDef *s = c.attrs; s->name; s++)
        t.defs[i++] = PyGetSetDef{s->name, slot_get, slot_set, docs::attribute(s->name),
                                  const_cast<AttrDef *>(s)};
    t.defs[i] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
}

PyTypeObject *make_type(PyObject *module, const char *name, PyTypeObject *base, Py_ssize_t nslots,
                        initproc init, PyMethodDef *methods, GetSetTable &gs, const char *doc) {
    PyType_Slot slots[] = {{Py_tp_doc, const_cast<char *>(doc)},
                           {Py_tp_new, reinterpret_cast<void *>(node_new)},
                           {Py_tp_init, reinterpret_cast<void *>(init)},
                           {Py_tp_dealloc, reinterpret_cast<void *>(node_dealloc)},
                           {Py_tp_traverse, reinterpret_cast<void *>(node_traverse)},
                           {Py_tp_clear, reinterpret_cast<void *>(node_clear)},
                           {Py_tp_methods, methods},
                           {Py_tp_getset, gs.defs},
                           {Py_tp_members, node_members},
                           {0, nullptr}};
    PyType_Spec type_spec = {name, static_cast<int>(kSlotsOffset + nslots * sizeof(PyObject *)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    object bases;
    if (base) {
        bases = own(PyTuple_Pack(1, reinterpret_cast<PyObject *>(base)));
        if (!bases.is_valid())
            return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(
        PyType_FromModuleAndSpec(module, &type_spec, base ? bases.ptr() : nullptr));
}

int set_arg_order(PyTypeObject *tp, const char *const *order) {
    object lst = own(PyList_New(0));
    if (!lst.is_valid())
        return -1;
    for (; *order; order++) {
        object s = own(PyUnicode_InternFromString(*order));
        if (!s.is_valid() || PyList_Append(lst.ptr(), s.ptr()) < 0)
            return -1;
    }
    return PyObject_SetAttr(reinterpret_cast<PyObject *>(tp), names._ARG_ORDER, lst.ptr());
}

int add_type(PyObject *module, const char *name, PyTypeObject *tp) {
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject *>(tp));
}

// Kind k's slots in slot order, the base's first, by their interned names,
// and the table that finds them by name. A class's table must list its
// slots in that order (the constructors find a row's name by its slot).
int record_slots(int k) {
    if (static_cast<int>(kClasses[k]->kind) != k) {
        PyErr_SetString(PyExc_SystemError, "the node classes are not in the order of their kind");
        return -1;
    }
    int n = 0;
    for (const AttrDef *d : {base_class.attrs, k ? kClasses[k]->attrs : nullptr}) {
        for (; d && d->name; d++) {
            if (d->index != n || n >= kSlotCounts[k]) {
                PyErr_Format(PyExc_SystemError, "the slot of %s is not in slot order", d->name);
                return -1;
            }
            PyObject *interned = PyUnicode_InternFromString(d->name);
            if (!interned)
                return -1;
            state.nodes.kind_slots[k][n++] = SlotName{interned, d->index};
        }
    }
    if (n != kSlotCounts[k]) {
        PyErr_Format(PyExc_SystemError, "%s lists %d of its %zd slots", kClasses[k]->name, n,
                     kSlotCounts[k]);
        return -1;
    }
    state.nodes.kind_nslots[k] = n;
    fill_slot_table(k);
    return 0;
}

// VALUE_IGNORE as bound at import, which must be [None, [], {}]: the native
// test of a value relies on its contents while they stay as they are.
int record_ignore() {
    state.nodes.ignore = Py_XNewRef(module_global(names.g_VALUE_IGNORE));
    if (!state.nodes.ignore || !PyList_CheckExact(state.nodes.ignore) ||
        PyList_GET_SIZE(state.nodes.ignore) != 3) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "VALUE_IGNORE is not as bound at import");
        return -1;
    }
    if (PyList_GET_ITEM(state.nodes.ignore, 0) != Py_None ||
        !PyList_CheckExact(PyList_GET_ITEM(state.nodes.ignore, 1)) ||
        !PyDict_CheckExact(PyList_GET_ITEM(state.nodes.ignore, 2))) {
        PyErr_SetString(PyExc_SystemError, "VALUE_IGNORE is not as bound at import");
        return -1;
    }
    for (PyObject *table : {state.nodes.ignore, PyList_GET_ITEM(state.nodes.ignore, 1),
                            PyList_GET_ITEM(state.nodes.ignore, 2)})
        if (!state.nodes.ignore_guards.add_contents(table))
            return -1;
    return 0;
}

}  // namespace

}  // namespace nodes

int init_nodes(PyObject *module) {
    using namespace nodes;
    const char *hk[] = {"passed",  "passx",   "failed", "errored",     "aborted",
                        "blocked", "skipped", "total",  "success_rate"};
    for (int i = 0; i < 9; i++) {
        state.nodes.health_keys[i] = PyUnicode_InternFromString(hk[i]);
        if (!state.nodes.health_keys[i])
            return -1;
    }
    if (init_attrs_type() < 0)
        return -1;
    state.nodes.list_extend_kwnames = PyTuple_Pack(1, names.list_extend);
    state.nodes.zero = PyLong_FromLong(0);
    state.nodes.one = PyLong_FromLong(1);
    if (!state.nodes.list_extend_kwnames || !state.nodes.zero || !state.nodes.one)
        return -1;

    for (int k = 0; k < kNodeKinds; k++)
        fill_getsets(getsets[k], *kClasses[k]);
    for (int k = 0; k < kNodeKinds; k++) {
        const NodeClass &c = *kClasses[k];
        PyTypeObject *tp = make_type(module, c.qualname, k ? ReportObjectBase_Type : nullptr,
                                     kSlotCounts[k], c.init, c.methods, getsets[k], c.doc);
        if (!tp)
            return -1;
        state.nodes.types[k] = tp;
        if (set_arg_order(tp, c.arg_order) < 0 || add_type(module, c.name, tp) < 0)
            return -1;
    }
    for (int k = 0; k < kNodeKinds; k++)
        if (record_slots(k) < 0)
            return -1;
    if (record_ignore() < 0)
        return -1;
    state.nodes.recursive_update = Py_XNewRef(module_global(names.g_recursive_update));
    if (!state.nodes.recursive_update)
        return -1;
    state.nodes.empty_dict = PyDict_New();
    if (!state.nodes.empty_dict)
        return -1;
    // Last: the classes as they are now, with everything set on them above.
    for (int k = 0; k < kNodeKinds; k++)
        if (!state.nodes.classes[k].record(kind_type(k)))
            return -1;
    for (const guard::Routes *r : {&state.nodes.class_route, &state.nodes.ignore_route,
                                   &state.nodes.order_route, &state.nodes.merge_route})
        state.routes.push_back(r);
    return 0;
}

}  // namespace kivra::campaign
