// vars(node) and node.__dict__: a live mapping of all the node's attributes,
// its slots (in slot order) and then its extra ones, as the instance
// dictionary of a plain Python object shows them. Reading, writing, deleting
// and iterating act on the node's own storage, bypassing class descriptors
// as a real __dict__ does. The mapping methods come from
// collections.abc.MutableMapping (a subclass made at import).
#include <vector>

#include "campaign/nodes/internal.h"

namespace kivra::campaign::nodes {

namespace {

struct AttrsObject {
    PyObject_HEAD PyObject *node;
};

inline NodeObject *attrs_node(PyObject *view) {
    return N(reinterpret_cast<AttrsObject *>(view)->node);
}

// The slot behind a text key for the node's class, or -1 (no error).
Py_ssize_t slot_of_key(NodeObject *o, PyObject *key) {
    if (!PyUnicode_Check(key))
        return -1;
    const int k = static_cast<int>(o->kind);
    for (int i = 0; i < state.nodes.kind_nslots[k]; i++)
        if (state.nodes.kind_slots[k][i].name == key)
            return state.nodes.kind_slots[k][i].index;
    for (int i = 0; i < state.nodes.kind_nslots[k]; i++)
        if (PyUnicode_Compare(state.nodes.kind_slots[k][i].name, key) == 0)
            return state.nodes.kind_slots[k][i].index;
    return -1;
}

inline bool slot_present(NodeObject *o, Py_ssize_t index) {
    return o->slots[index] || pending(o, index);
}

void set_key_error(PyObject *key) {
    // As dict does: a tuple key is wrapped so that it is not taken for the arguments.
    PyObject *args = PyTuple_Pack(1, key);
    if (!args)
        return;
    PyErr_SetObject(PyExc_KeyError, args);
    Py_DECREF(args);
}

PyObject *attrs_getitem(PyObject *view, PyObject *key) {
    object node = ref(reinterpret_cast<AttrsObject *>(view)->node);
    NodeObject *o = N(node.ptr());
    Py_ssize_t i = slot_of_key(o, key);
    if (i >= 0) {
        if (realize(node.ptr(), i) < 0)
            return nullptr;
        if (o->slots[i])
            return Py_NewRef(o->slots[i]);
    } else {
        // (No extra attributes: the empty dict still fails an unhashable key
        // with the host's own TypeError.)
        object dict =
            ref(o->dict ? o->dict : state.nodes.empty_dict);  // hashing the key may run code
        PyObject *v = PyDict_GetItemWithError(dict.ptr(), key);
        if (v)
            return Py_NewRef(v);
        if (PyErr_Occurred())
            return nullptr;
    }
    set_key_error(key);
    return nullptr;
}

int attrs_setitem(PyObject *view, PyObject *key, PyObject *value) {
    object node = ref(reinterpret_cast<AttrsObject *>(view)->node);
    NodeObject *o = N(node.ptr());
    Py_ssize_t i = slot_of_key(o, key);
    if (i >= 0) {
        note_outside_write(o);
        if (!value && !slot_present(o, i)) {
            set_key_error(key);
            return -1;
        }
        settle(o, i);
        Py_XSETREF(o->slots[i], Py_XNewRef(value));
        return 0;
    }
    if (!value) {
        object dict = ref(o->dict ? o->dict : state.nodes.empty_dict);
        return PyDict_DelItem(dict.ptr(), key);
    }
    if (!o->dict && !(o->dict = PyDict_New()))
        return -1;
    object dict = ref(o->dict);
    return PyDict_SetItem(dict.ptr(), key, value);
}

Py_ssize_t attrs_len(PyObject *view) {
    NodeObject *o = attrs_node(view);
    const int k = static_cast<int>(o->kind);
    Py_ssize_t n = o->dict ? PyDict_GET_SIZE(o->dict) : 0;
    for (int i = 0; i < state.nodes.kind_nslots[k]; i++)
        n += slot_present(o, state.nodes.kind_slots[k][i].index);
    return n;
}

int attrs_contains(PyObject *view, PyObject *key) {
    object node = ref(reinterpret_cast<AttrsObject *>(view)->node);
    NodeObject *o = N(node.ptr());
    Py_ssize_t i = slot_of_key(o, key);
    if (i >= 0)
        return slot_present(o, i);
    object dict = ref(o->dict ? o->dict : state.nodes.empty_dict);
    return PyDict_Contains(dict.ptr(), key);
}

// The names at the time of the call: a later change of the node does not
// disturb a walk that is under way.
PyObject *attrs_keys_list(NodeObject *o) {
    const int k = static_cast<int>(o->kind);
    object keys = own(PyList_New(0));
    if (!keys.is_valid())
        return nullptr;
    for (int i = 0; i < state.nodes.kind_nslots[k]; i++)
        if (slot_present(o, state.nodes.kind_slots[k][i].index) &&
            PyList_Append(keys.ptr(), state.nodes.kind_slots[k][i].name) < 0)
            return nullptr;
    if (o->dict) {
        object extra = own(PyDict_Keys(o->dict));
        if (!extra.is_valid())
            return nullptr;
        Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
        if (PyList_SetSlice(keys.ptr(), n, n, extra.ptr()) < 0)
            return nullptr;
    }
    return keys.release().ptr();
}

PyObject *attrs_iter(PyObject *view) {
    object keys = own(attrs_keys_list(attrs_node(view)));
    return keys.is_valid() ? PyObject_GetIter(keys.ptr()) : nullptr;
}

// repr as the instance dictionary's: a dict of the same items. The node marks
// the walk (each read of __dict__ makes another view of the same node).
PyObject *attrs_repr(PyObject *view) {
    object node = ref(reinterpret_cast<AttrsObject *>(view)->node);
    int busy = Py_ReprEnter(node.ptr());
    if (busy)
        return busy > 0 ? PyUnicode_FromString("{...}") : nullptr;
    object keys = own(attrs_keys_list(N(node.ptr())));
    object d = own(keys.is_valid() ? PyDict_New() : nullptr);
    PyObject *text = nullptr;
    if (d.is_valid()) {
        bool ok = true;
        for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(keys.ptr()); i++) {
            object key = ref(PyList_GET_ITEM(keys.ptr(), i));
            object v = own(attrs_getitem(view, key.ptr()));
            if (!v.is_valid() && PyErr_ExceptionMatches(PyExc_KeyError)) {
                PyErr_Clear();  // gone meanwhile
                continue;
            }
            ok = v.is_valid() && PyDict_SetItem(d.ptr(), key.ptr(), v.ptr()) == 0;
        }
        if (ok)
            text = PyObject_Repr(d.ptr());
    }
    Py_ReprLeave(node.ptr());
    return text;
}

int attrs_traverse(PyObject *view, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(view));
    Py_VISIT(reinterpret_cast<AttrsObject *>(view)->node);
    return 0;
}

// No tp_clear: the view always has its node (a cycle through a view is
// broken by clearing the node, which holds the view in a slot or its dict).
void attrs_dealloc(PyObject *view) {
    PyTypeObject *tp = Py_TYPE(view);
    PyObject_GC_UnTrack(view);
    Py_CLEAR(reinterpret_cast<AttrsObject *>(view)->node);
    tp->tp_free(view);
    Py_DECREF(tp);
}

}  // namespace

PyObject *node_get_dict(PyObject *self, void *) {
    auto *view = reinterpret_cast<AttrsObject *>(
        state.nodes.attrs_type->tp_alloc(state.nodes.attrs_type, 0));
    if (!view)
        return nullptr;
    view->node = Py_NewRef(self);
    return reinterpret_cast<PyObject *>(view);
}

// node.__dict__ = d: the node's attributes become d's items (d itself is
// copied, not kept); del node.__dict__ drops them all.
int node_set_dict(PyObject *self, PyObject *value, void *) {
    NodeObject *o = N(self);
    note_outside_write(o);
    object fresh;
    if (value) {
        // A node's own attribute mapping stands for the dict it shows (as a
        // plain object's __dict__ can be given to another).
        const bool view = PyObject_TypeCheck(value, state.nodes.attrs_type);
        if (!view && !PyDict_Check(value)) {
            PyErr_Format(PyExc_TypeError, "__dict__ must be set to a dictionary, not a '%.200s'",
                         Py_TYPE(value)->tp_name);
            return -1;
        }
        fresh = own(view ? PyDict_New() : PyDict_Copy(value));
        if (!fresh.is_valid() || (view && PyDict_Merge(fresh.ptr(), value, 1) < 0))
            return -1;
    }
    // The new state is made whole before the old one is let go (a finaliser
    // of a value dropped may look at the node).
    std::vector<object> slots(static_cast<size_t>(o->nslots));
    if (fresh.is_valid()) {
        std::vector<object> moved;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(fresh.ptr(), &pos, &k, &v)) {
            Py_ssize_t i = slot_of_key(o, k);
            if (i < 0)
                continue;
            slots[static_cast<size_t>(i)] = ref(v);
            moved.push_back(ref(k));
        }
        for (const object &k : moved)
            if (PyDict_DelItem(fresh.ptr(), k.ptr()) < 0)
                return -1;
    }
    std::vector<object> old;
    old.reserve(slots.size() + 1);
    for (Py_ssize_t i = 0; i < o->nslots; i++) {
        old.push_back(own(o->slots[i]));
        o->slots[i] = slots[static_cast<size_t>(i)].release().ptr();
    }
    o->pending = 0;
    old.push_back(own(o->dict));
    o->dict = fresh.is_valid() && PyDict_GET_SIZE(fresh.ptr()) ? fresh.release().ptr() : nullptr;
    return 0;
}

int init_attrs_type() {
    PyType_Slot slots[] = {{Py_mp_subscript, reinterpret_cast<void *>(attrs_getitem)},
                           {Py_mp_ass_subscript, reinterpret_cast<void *>(attrs_setitem)},
                           {Py_mp_length, reinterpret_cast<void *>(attrs_len)},
                           {Py_sq_contains, reinterpret_cast<void *>(attrs_contains)},
                           {Py_tp_iter, reinterpret_cast<void *>(attrs_iter)},
                           {Py_tp_repr, reinterpret_cast<void *>(attrs_repr)},
                           {Py_tp_traverse, reinterpret_cast<void *>(attrs_traverse)},
                           {Py_tp_dealloc, reinterpret_cast<void *>(attrs_dealloc)},
                           {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
                           {0, nullptr}};
    PyType_Spec type_spec = {"kivra.reporter.campaign._NodeAttributesBase", sizeof(AttrsObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    object base = own(PyType_FromSpec(&type_spec));
    if (!base.is_valid())
        return -1;
    object abc = own(PyImport_ImportModule("collections.abc"));
    if (!abc.is_valid())
        return -1;
    object mutable_mapping = own(PyObject_GetAttrString(abc.ptr(), "MutableMapping"));
    if (!mutable_mapping.is_valid())
        return -1;
    object cls =
        own(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(OO){sNss}",
                                  "NodeAttributes", base.ptr(), mutable_mapping.ptr(), "__slots__",
                                  PyTuple_New(0), "__module__", "kivra.reporter.campaign"));
    if (!cls.is_valid())
        return -1;
    state.nodes.attrs_type = reinterpret_cast<PyTypeObject *>(cls.release().ptr());
    return 0;
}

}  // namespace kivra::campaign::nodes
