// The nodes' storage (layout.h): which native class a type derives from, the
// object protocol of the native types (allocation, GC, deallocation), the
// slot attributes' getter and setter and the slot tables by name.
#include "campaign/nodes/layout.h"

#include "campaign/events.h"

#include <cstdint>

namespace kivra::campaign {

using nodes::N;

namespace {

// Gives nodes their memory, their garbage collection and access to their slots. node_new finds the
// native class behind a type and stores its kind and slot count in the object; traversal and
// clearing then rely on that count. A slot can hold a value, be empty, or be marked as a pending
// empty list that is only made when needed, so readers realize a slot first and writers settle it
// first.
Py_ssize_t slot_count(NodeKind kind) {
    switch (kind) {
        case NodeKind::Campaign:
            return kCampaignSlots;
        case NodeKind::Task:
            return kTaskSlots;
        case NodeKind::Plugin:
            return kPluginSlots;
        case NodeKind::Section:
            return kSectionSlots;
        default:
            return kBaseSlots;
    }
}

}  // namespace

// Climbs the tp_base chain and takes the nearest native class, so a Python subclass of Task gets
// Task's kind and slot count. A chain that meets none of the four falls back to Base. nslots may
// be null.
NodeKind native_kind(PyTypeObject *tp, Py_ssize_t *nslots) {
    NodeKind kind = NodeKind::Base;
    for (PyTypeObject *t = tp; t; t = t->tp_base) {
        if (t == Campaign_Type) {
            kind = NodeKind::Campaign;
            break;
        }
        if (t == Task_Type) {
            kind = NodeKind::Task;
            break;
        }
        if (t == Plugin_Type) {
            kind = NodeKind::Plugin;
            break;
        }
        if (t == Section_Type) {
            kind = NodeKind::Section;
            break;
        }
        if (t == ReportObjectBase_Type)
            break;
    }
    if (nslots)
        *nslots = slot_count(kind);
    return kind;
}

namespace nodes {

namespace {

PyObject *no_attribute(PyObject *self, const AttrDef *def) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%.100s'",
                 type_name(Py_TYPE(self)), def->name);
    return nullptr;
}

}  // namespace

PyObject *node_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    // tp_alloc returns zeroed memory, so slots, dict, listener and pending bits start empty, and
    // nslots is 0 until it is set here.
    Py_ssize_t n;
    N(self)->kind = native_kind(type, &n);
    N(self)->nslots = n;
    return self;
}

int node_traverse(PyObject *self, visitproc visit, void *arg) {
    // Each instance owns a reference to its heap type, dropped at the end of node_dealloc, so the
    // collector has to see it.
    Py_VISIT(Py_TYPE(self));
    NodeObject *o = N(self);
    Py_VISIT(o->dict);
    for (Py_ssize_t i = 0; i < o->nslots; i++)
        Py_VISIT(o->slots[i]);
    return 0;
}

int node_clear(PyObject *self) {
    NodeObject *o = N(self);
    // Reset before the slots are emptied, or a read from code run by these releases could create a
    // new list in a node being cleared.
    o->pending = 0;
    Py_CLEAR(o->dict);
    for (Py_ssize_t i = 0; i < o->nslots; i++)
        Py_CLEAR(o->slots[i]);
    return 0;
}

void node_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // Untracked before any teardown, so a collection cannot walk a half-cleared node.
    PyObject_GC_UnTrack(self);
    // Long parent-to-child chains free through the trashcan, not the C stack.
    Py_TRASHCAN_BEGIN(self, node_dealloc) if (N(self)->weakreflist) PyObject_ClearWeakRefs(self);
    node_clear(self);
    if (N(self)->listener)
        N(self)->listener->release();
    tp->tp_free(self);
    // The type goes last, through the saved pointer, because self is already freed and tp_free was
    // still needed.
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

const char *type_name(PyTypeObject *tp) {
    if (tp->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        PyObject *n = reinterpret_cast<PyHeapTypeObject *>(tp)->ht_name;
        if (n) {
            const char *s = PyUnicode_AsUTF8(n);
            if (s)
                return s;
            // A name that cannot be encoded falls back to tp_name without leaving an exception
            // behind.
            PyErr_Clear();
        }
    }
    return tp->tp_name;
}

PyObject *slot_get(PyObject *self, void *closure) {
    auto *def = static_cast<const AttrDef *>(closure);
    if (realize(self, def->index) < 0)
        return nullptr;
    PyObject *v = N(self)->slots[def->index];
    if (!v)
        return no_attribute(self, def);
    return Py_NewRef(v);
}

int slot_set(PyObject *self, PyObject *value, void *closure) {
    auto *def = static_cast<const AttrDef *>(closure);
    PyObject **slot = &N(self)->slots[def->index];
    note_outside_write(N(self));
    if (!value) {
        // A pending list counts as present, so deleting it succeeds although the slot is still
        // null.
        if (!*slot && !pending(N(self), def->index)) {
            no_attribute(self, def);
            return -1;
        }
        settle(N(self), def->index);
        Py_CLEAR(*slot);
        return 0;
    }
    // Settled before the write, so that a pending mark does not outlive the value stored over it.
    settle(N(self), def->index);
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

// Open addressing with linear probing: a taken entry moves on by one, and the mask wraps index
// kSlotTable - 1 to 0. This needs a power-of-two size and a free entry, or the search would not
// end.
void fill_slot_table(int k) {
    for (int i = 0; i < state.nodes.kind_nslots[k]; i++) {
        unsigned h = slot_hash(state.nodes.kind_slots[k][i].name);
        while (state.nodes.slot_table[k][h].name)
            h = (h + 1) & (kSlotTable - 1);
        state.nodes.slot_table[k][h] = state.nodes.kind_slots[k][i];
    }
}

// Starts a pending empty list in the slot behind name (a new empty list for
// any node that is not an exact native one).
int set_empty_list(PyObject *self, PyObject *name) {
    int k = pristine_kind(self);
    if (k >= 0) {
        if (PyObject **slot = slot_for(self, k, name)) {
            Py_ssize_t i = slot_index(self, slot);
            // pending has 32 bits, one per slot: index 5 sets 0x20. A slot past index 31 gets a
            // real list below.
            if (i < 32) {
                Py_CLEAR(*slot);
                N(self)->pending |= uint32_t{1} << i;
                return 0;
            }
        }
    }
    object list = own(PyList_New(0));
    return list.is_valid() ? set(self, name, list.ptr()) : -1;
}

}  // namespace nodes

}  // namespace kivra::campaign
