// The nodes' storage: one slot per known attribute of each class (node.h),
// the tables that find a slot by its interned name, and the reads and writes
// that go straight to a slot while a node is an exact native one whose class
// is as it was at import, and through the attribute protocol otherwise.
// Inline: every operation of every node goes through these.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "campaign/capi.h"
#include "campaign/nodes/node.h"
#include "campaign/state.h"

namespace kivra::campaign::nodes {

constexpr Py_ssize_t kSlotsOffset = offsetof(NodeObject, slots);

inline NodeObject *N(PyObject *o) {
    return reinterpret_cast<NodeObject *>(o);
}

// How an attribute gets its first value when a node is made.
enum class First : unsigned char {
    kUnset,     // none: it does not exist until it is set
    kNone,      // None
    kCounter,   // a new ResultCounter()
    kList,      // a new empty list
    kLazyList,  // an empty list made when first read (set_empty_list)
    kDict,      // a new empty dict
    kZero,      // 0
    // The constructor's arguments (ReportObjectBase only):
    kType,    // type when it is true, else the class's __name__
    kId,      // id
    kSeqNum,  // seq_num
    kParent,  // parent
};

// One slot attribute of a class: its name, its slot (node.h) and how the
// constructor sets it. A class's table lists its slots in slot order.
struct AttrDef {
    const char *name;
    int index;
    First first = First::kUnset;
};

// Empty lists a node starts with (its details, a section's sections) are
// made when first read, as the same object from then on: most nodes never
// fill theirs, and each would cost an object. Only exact native nodes defer
// them (a subclass may route the assignment elsewhere).
inline bool pending(NodeObject *o, Py_ssize_t index) {
    return index < 32 && ((o->pending >> index) & 1u);
}
inline void settle(NodeObject *o, Py_ssize_t index) {
    if (index < 32)
        o->pending &= ~(uint32_t{1} << index);
}

// Makes a pending empty list real: 0, or -1 with MemoryError.
inline int realize(PyObject *self, Py_ssize_t index) {
    NodeObject *o = N(self);
    if (o->slots[index] || !pending(o, index))
        return 0;
    PyObject *list = PyList_New(0);
    if (!list)
        return -1;
    o->slots[index] = list;
    settle(o, index);
    return 0;
}

// The getter and setter of a slot attribute (closure: its AttrDef).
PyObject *slot_get(PyObject *self, void *closure);
int slot_set(PyObject *self, PyObject *value, void *closure);

// Exact-type fast paths. A node whose type is exactly one of the native
// classes, and whose class (and ReportObjectBase) is as it was at import,
// behaves exactly as the native code says: its attributes are its slots and
// its operations are the native functions. Then the generic attribute and
// method protocol can be skipped without anyone being able to tell. Any
// change to a class (a patched method, a rebound _ARG_ORDER, a new property)
// is seen by its guard (state.nodes.classes, recorded at import), and the
// generic path is taken until the class is as recorded again.
inline PyTypeObject *kind_type(int k) {
    return state.nodes.types[k];
}

// The node's kind when the fast path applies, else -1. The class guard
// covers the class's bases too, so a changed ReportObjectBase counts.
inline int pristine_kind(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    int k;
    if (tp == Section_Type)
        k = 4;
    else if (tp == Task_Type)
        k = 2;
    else if (tp == Plugin_Type)
        k = 3;
    else if (tp == Campaign_Type)
        k = 1;
    else if (tp == ReportObjectBase_Type)
        k = 0;
    else
        return -1;
    NodeState &ns = state.nodes;
    if (ns.classes[k].unchanged()) {
        ns.class_route.note_native();
        return k;
    }
    ns.class_route.note_generic();
    return -1;
}

inline unsigned slot_hash(PyObject *name) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(name) >> 4) & (kSlotTable - 1);
}

inline PyObject **slot_for(PyObject *self, int k, PyObject *name) {
    const SlotName *t = state.nodes.slot_table[k];
    for (unsigned h = slot_hash(name);; h = (h + 1) & (kSlotTable - 1)) {
        if (t[h].name == name)
            return &N(self)->slots[t[h].index];
        if (!t[h].name)
            return nullptr;
    }
}

inline Py_ssize_t slot_index(PyObject *self, PyObject **slot) {
    return slot - N(self)->slots;
}

// Attribute access through the instance, so that a subclass's property or a
// class attribute patched by the host is honoured.
inline int set(PyObject *self, PyObject *name, PyObject *value) {
    int k = pristine_kind(self);
    if (k >= 0) {
        if (PyObject **slot = slot_for(self, k, name)) {
            settle(N(self), slot_index(self, slot));
            Py_XSETREF(*slot, Py_NewRef(value));
            return 0;
        }
    }
    return PyObject_SetAttr(self, name, value);
}

// The slot behind name, with a pending empty list made real: 1 with the
// slot in *out, 0 when name has no slot, -1 when the list could not be made.
inline int real_slot(PyObject *self, int k, PyObject *name, PyObject ***out) {
    PyObject **slot = slot_for(self, k, name);
    if (!slot)
        return 0;
    if (!*slot && realize(self, slot_index(self, slot)) < 0)
        return -1;
    *out = slot;
    return 1;
}

inline PyObject *get(PyObject *self, PyObject *name) {
    int k = pristine_kind(self);
    if (k >= 0) {
        PyObject **slot;
        int found = real_slot(self, k, name, &slot);
        if (found < 0)
            return nullptr;
        if (found && *slot)
            return Py_NewRef(*slot);
    }
    return PyObject_GetAttr(self, name);
}

// Starts a pending empty list in the slot behind name (a new empty list for
// any node that is not an exact native one).
int set_empty_list(PyObject *self, PyObject *name);

// getattr(self, name, None) for nodes.
inline PyObject *nget_or_none(PyObject *self, PyObject *name) {
    int k = pristine_kind(self);
    if (k >= 0) {
        PyObject **slot;
        int found = real_slot(self, k, name, &slot);
        if (found < 0)
            return nullptr;
        if (found)
            return Py_NewRef(*slot ? *slot : Py_None);
    }
    return getattr_or_none(self, name);
}

// lookup_attr for nodes: 1 found, 0 absent, -1 error.
inline int nlookup(PyObject *self, PyObject *name, PyObject **res) {
    int k = pristine_kind(self);
    if (k >= 0) {
        PyObject **slot;
        int found = real_slot(self, k, name, &slot);
        if (found < 0)
            return -1;
        if (found) {
            *res = Py_XNewRef(*slot);
            return *slot ? 1 : 0;
        }
    }
    return lookup_attr(self, name, res);
}

// The class's method is what self.<name> finds unless the instance's own
// __dict__ holds that name: the node's kind when the native method is the
// one a call through the instance would reach, else -1.
inline int method_kind(PyObject *self, PyObject *name) {
    int k = pristine_kind(self);
    if (k < 0)
        return -1;
    PyObject *d = N(self)->dict;
    if (d && PyDict_GET_SIZE(d)) {
        PyObject *v = PyDict_GetItemWithError(d, name);
        if (v || PyErr_Occurred()) {
            PyErr_Clear();
            return -1;
        }
    }
    return k;
}

// The open-addressed table of kind k's slots by name (state.nodes), made at
// import once kind_slots[k] is filled.
void fill_slot_table(int k);

// The name of a class as its error messages show it.
const char *type_name(PyTypeObject *tp);

// The native types' slots of the object protocol.
PyObject *node_new(PyTypeObject *type, PyObject *, PyObject *);
int node_traverse(PyObject *self, visitproc visit, void *arg);
int node_clear(PyObject *self);
void node_dealloc(PyObject *self);

}  // namespace kivra::campaign::nodes
