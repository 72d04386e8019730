// Report nodes: ReportObjectBase and its four classes Campaign, Task, Plugin
// and Section.
//
// The nodes are native heap types with one slot per known attribute and a
// __dict__ for the rest, so that a large job costs little memory. Every
// operation reads and writes attributes, calls other operations and reads
// module globals through the generic protocol, so Python subclasses and
// rebound module names behave as they would with plain Python classes.
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "capi.h"
#include "events.h"

#include <structmember.h>

#include "docs.h"
#include "node.h"
#include "recursion.h"
#include "state.h"
#include "values.h"

namespace kivra::campaign {

RootListener root_listener = nullptr;

namespace {

constexpr Py_ssize_t kSlotsOffset = offsetof(NodeObject, slots);

inline NodeObject *N(PyObject *o) { return reinterpret_cast<NodeObject *>(o); }

// ---------------------------------------------------------------------------
// Layout, GC and attribute slots

struct SlotDef {
    const char *name;
    int index;
};

Py_ssize_t slot_count(NodeKind kind) {
    switch (kind) {
    case NodeKind::Campaign: return kCampaignSlots;
    case NodeKind::Task: return kTaskSlots;
    case NodeKind::Plugin: return kPluginSlots;
    case NodeKind::Section: return kSectionSlots;
    default: return kBaseSlots;
    }
}

}  // namespace

NodeKind native_kind(PyTypeObject *tp, Py_ssize_t *nslots) {
    NodeKind kind = NodeKind::Base;
    for (PyTypeObject *t = tp; t; t = t->tp_base) {
        if (t == Campaign_Type) { kind = NodeKind::Campaign; break; }
        if (t == Task_Type) { kind = NodeKind::Task; break; }
        if (t == Plugin_Type) { kind = NodeKind::Plugin; break; }
        if (t == Section_Type) { kind = NodeKind::Section; break; }
        if (t == ReportObjectBase_Type) break;
    }
    if (nslots) *nslots = slot_count(kind);
    return kind;
}

namespace {

PyObject *node_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    Py_ssize_t n;
    N(self)->kind = native_kind(type, &n);
    N(self)->nslots = n;
    return self;
}

int node_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    NodeObject *o = N(self);
    Py_VISIT(o->dict);
    for (Py_ssize_t i = 0; i < o->nslots; i++) Py_VISIT(o->slots[i]);
    return 0;
}

int node_clear(PyObject *self) {
    NodeObject *o = N(self);
    o->pending = 0;
    Py_CLEAR(o->dict);
    for (Py_ssize_t i = 0; i < o->nslots; i++) Py_CLEAR(o->slots[i]);
    return 0;
}

void node_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // Long parent-to-child chains free through the trashcan, not the C stack.
    Py_TRASHCAN_BEGIN(self, node_dealloc)
    if (N(self)->weakreflist) PyObject_ClearWeakRefs(self);
    node_clear(self);
    if (N(self)->listener) N(self)->listener->release();
    tp->tp_free(self);
    Py_DECREF(tp);
    Py_TRASHCAN_END
}

const char *type_name(PyTypeObject *tp) {
    if (tp->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        PyObject *n = reinterpret_cast<PyHeapTypeObject *>(tp)->ht_name;
        if (n) {
            const char *s = PyUnicode_AsUTF8(n);
            if (s) return s;
            PyErr_Clear();
        }
    }
    return tp->tp_name;
}

PyObject *no_attribute(PyObject *self, const SlotDef *def) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%.100s'",
                 type_name(Py_TYPE(self)), def->name);
    return nullptr;
}

// Empty lists a node starts with (its details, a section's sections) are
// made when first read, as the same object from then on: most nodes never
// fill theirs, and each would cost an object. Only exact native nodes defer
// them (a subclass may route the assignment elsewhere).
inline bool pending(NodeObject *o, Py_ssize_t index) { return index < 32 && ((o->pending >> index) & 1u); }
inline void settle(NodeObject *o, Py_ssize_t index) {
    if (index < 32) o->pending &= ~(uint32_t{1} << index);
}

// Makes a pending empty list real: 0, or -1 with MemoryError.
inline int realize(PyObject *self, Py_ssize_t index) {
    NodeObject *o = N(self);
    if (o->slots[index] || !pending(o, index)) return 0;
    PyObject *list = PyList_New(0);
    if (!list) return -1;
    o->slots[index] = list;
    settle(o, index);
    return 0;
}

PyObject *slot_get(PyObject *self, void *closure) {
    auto *def = static_cast<const SlotDef *>(closure);
    if (realize(self, def->index) < 0) return nullptr;
    PyObject *v = N(self)->slots[def->index];
    if (!v) return no_attribute(self, def);
    return Py_NewRef(v);
}

int slot_set(PyObject *self, PyObject *value, void *closure) {
    auto *def = static_cast<const SlotDef *>(closure);
    PyObject **slot = &N(self)->slots[def->index];
    if (!value) {
        if (!*slot && !pending(N(self), def->index)) {
            no_attribute(self, def);
            return -1;
        }
        settle(N(self), def->index);
        Py_CLEAR(*slot);
        return 0;
    }
    settle(N(self), def->index);
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

// Exact-type fast paths. A node whose type is exactly one of the native
// classes, and whose class (and ReportObjectBase) is as it was at import,
// behaves exactly as the native code says: its attributes are its slots and
// its operations are the native functions. Then the generic attribute and
// method protocol can be skipped without anyone being able to tell. Any
// change to a class (a patched method, a rebound _ARG_ORDER, a new property)
// is seen by its guard (state.nodes.classes, recorded at import), and the
// generic path is taken until the class is as recorded again.
inline PyTypeObject *kind_type(int k) { return state.nodes.types[k]; }

// The node's kind when the fast path applies, else -1. The class guard
// covers the class's bases too, so a changed ReportObjectBase counts.
inline int pristine_kind(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    int k;
    if (tp == Section_Type) k = 4;
    else if (tp == Task_Type) k = 2;
    else if (tp == Plugin_Type) k = 3;
    else if (tp == Campaign_Type) k = 1;
    else if (tp == ReportObjectBase_Type) k = 0;
    else return -1;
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

void fill_slot_table(int k) {
    for (int i = 0; i < state.nodes.kind_nslots[k]; i++) {
        unsigned h = slot_hash(state.nodes.kind_slots[k][i].name);
        while (state.nodes.slot_table[k][h].name) h = (h + 1) & (kSlotTable - 1);
        state.nodes.slot_table[k][h] = state.nodes.kind_slots[k][i];
    }
}

inline PyObject **slot_for(PyObject *self, int k, PyObject *name) {
    const SlotName *t = state.nodes.slot_table[k];
    for (unsigned h = slot_hash(name);; h = (h + 1) & (kSlotTable - 1)) {
        if (t[h].name == name) return &N(self)->slots[t[h].index];
        if (!t[h].name) return nullptr;
    }
}

inline Py_ssize_t slot_index(PyObject *self, PyObject **slot) { return slot - N(self)->slots; }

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
    if (!slot) return 0;
    if (!*slot && realize(self, slot_index(self, slot)) < 0) return -1;
    *out = slot;
    return 1;
}

inline PyObject *get(PyObject *self, PyObject *name) {
    int k = pristine_kind(self);
    if (k >= 0) {
        PyObject **slot;
        int found = real_slot(self, k, name, &slot);
        if (found < 0) return nullptr;
        if (found && *slot) return Py_NewRef(*slot);
    }
    return PyObject_GetAttr(self, name);
}

// Starts a pending empty list in the slot behind name (a new empty list for
// any node that is not an exact native one).
int set_empty_list(PyObject *self, PyObject *name) {
    int k = pristine_kind(self);
    if (k >= 0) {
        if (PyObject **slot = slot_for(self, k, name)) {
            Py_ssize_t i = slot_index(self, slot);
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

// getattr(self, name, None) for nodes.
inline PyObject *nget_or_none(PyObject *self, PyObject *name) {
    int k = pristine_kind(self);
    if (k >= 0) {
        PyObject **slot;
        int found = real_slot(self, k, name, &slot);
        if (found < 0) return nullptr;
        if (found) return Py_NewRef(*slot ? *slot : Py_None);
    }
    return getattr_or_none(self, name);
}

// lookup_attr for nodes: 1 found, 0 absent, -1 error.
inline int nlookup(PyObject *self, PyObject *name, PyObject **res) {
    int k = pristine_kind(self);
    if (k >= 0) {
        PyObject **slot;
        int found = real_slot(self, k, name, &slot);
        if (found < 0) return -1;
        if (found) {
            *res = Py_XNewRef(*slot);
            return *slot ? 1 : 0;
        }
    }
    return lookup_attr(self, name, res);
}

// A new ResultCounter(), read from the module namespace at the call.
PyObject *new_counter() {
    PyObject *cls = module_global(names.g_ResultCounter);
    if (!cls) return nullptr;
    object keep = ref(cls);  // the call may rebind the global
    return PyObject_CallNoArgs(cls);
}

int set_new_counter(PyObject *self, PyObject *name) {
    object c = own(new_counter());
    if (!c.is_valid()) return -1;
    return set(self, name, c.ptr());
}

// isinstance(o, <module global>)
int is_instance_of(PyObject *o, PyObject *global_name) {
    PyObject *cls = module_global(global_name);
    if (!cls) return -1;
    return PyObject_IsInstance(o, cls);
}

// os.path.<func>(arg), with os read from the module namespace at the call.
PyObject *os_path_call(PyObject *func, PyObject *arg) {
    PyObject *os = module_global(names.g_os);
    if (!os) return nullptr;
    object path = own(PyObject_GetAttr(os, names.path));
    if (!path.is_valid()) return nullptr;
    object f = own(PyObject_GetAttr(path.ptr(), func));
    if (!f.is_valid()) return nullptr;
    return call1(f.ptr(), arg);
}

// counter[key] and counter[key] = value; the framework's counters without
// their Python code (see values::counter_get).
PyObject *counter_getitem(PyObject *counter, PyObject *key) {
    guard::Outcome o = values::counter_get(counter, key);
    return o.is_declined() ? PyObject_GetItem(counter, key) : o.release();
}

int counter_setitem(PyObject *counter, PyObject *key, PyObject *value) {
    guard::Outcome o = values::counter_set(counter, key, value);
    if (o.is_declined()) return PyObject_SetItem(counter, key, value);
    return o.is_error() ? -1 : 0;
}

// counter[key] += delta, as the augmented subscript assignment does it.
int counter_add(PyObject *counter, PyObject *key, PyObject *delta) {
    object cur = own(counter_getitem(counter, key));
    if (!cur.is_valid()) return -1;
    object sum = own(PyNumber_InPlaceAdd(cur.ptr(), delta));
    if (!sum.is_valid()) return -1;
    return counter_setitem(counter, key, sum.ptr());
}

// str(result).lower()
PyObject *lower_name(PyObject *result) {
    object s = own(PyObject_Str(result));
    if (!s.is_valid()) return nullptr;
    return call_method0(s.ptr(), names.lower);
}

// Appends to a list attribute (list.append through the object's own method
// when it is a list subclass).
int append_to(PyObject *seq, PyObject *item) {
    if (PyList_CheckExact(seq)) return PyList_Append(seq, item);
    object r = own(call_method1(seq, names.append, item));
    return r.is_valid() ? 0 : -1;
}

// Builds the keywords {parent: self, **kwargs} for a child constructor.
PyObject *child_kwargs(PyObject *self, PyObject *kwargs, PyObject *cls) {
    object d = own(PyDict_New());
    if (!d.is_valid()) return nullptr;
    if (PyDict_SetItem(d.ptr(), names.parent, self) < 0) return nullptr;
    if (kwargs) {
        int has = PyDict_Contains(kwargs, names.parent);
        if (has < 0) return nullptr;
        if (has) {
            PyErr_Format(PyExc_TypeError,
                         "%.200s() got multiple values for keyword argument 'parent'",
                         PyType_Check(cls) ? type_name(reinterpret_cast<PyTypeObject *>(cls))
                                           : "constructor");
            return nullptr;
        }
        if (PyDict_Update(d.ptr(), kwargs) < 0) return nullptr;
    }
    return d.release().ptr();
}

int reject_positional(PyObject *args, const char *where) {
    if (args && PyTuple_GET_SIZE(args) > 0) {
        PyErr_Format(PyExc_TypeError, "%s() takes 1 positional argument but %zd were given", where,
                     PyTuple_GET_SIZE(args) + 1);
        return -1;
    }
    return 0;
}

// Creates <global cls>(parent=self, **kwargs), appends it to self.<list_name>
// and returns it.
PyObject *add_child(PyObject *self, PyObject *args, PyObject *kwargs, PyObject *cls_name,
                    PyObject *list_name, const char *where) {
    if (reject_positional(args, where) < 0) return nullptr;
    PyObject *cls = module_global(cls_name);
    if (!cls) return nullptr;
    object keep = ref(cls);  // the constructor may rebind the global
    object kw = own(child_kwargs(self, kwargs, cls));
    if (!kw.is_valid()) return nullptr;
    object empty = own(PyTuple_New(0));
    if (!empty.is_valid()) return nullptr;
    object child = own(PyObject_Call(cls, empty.ptr(), kw.ptr()));
    if (!child.is_valid()) return nullptr;
    object lst = own(get(self, list_name));
    if (!lst.is_valid()) return nullptr;
    if (append_to(lst.ptr(), child.ptr()) < 0) return nullptr;
    return child.release().ptr();
}

// Sum of results from the integer 0; None when the total equals 0.
PyObject *total_or_none(PyObject *total) {
    int eq = PyObject_RichCompareBool(total, state.nodes.zero, Py_EQ);
    if (eq < 0) return nullptr;
    if (eq) Py_RETURN_NONE;
    return Py_NewRef(total);
}

// Iterates obj's `.items()` pairs, calling fn(key, value) -> int.
template <class Fn> int for_each_item(PyObject *mapping, Fn &&fn) {
    if (PyDict_CheckExact(mapping)) {
        // dict.items() of an exact dict cannot be overridden; walk it directly
        // while holding the dict and each pair, and fail where the items
        // iterator would when the callee changes the dictionary: at the next
        // step, on a new size, or on finding more entries than it had.
        object keep = ref(mapping);
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(mapping), remaining = size;
        PyObject *k, *v;
        for (;;) {
            if (PyDict_GET_SIZE(mapping) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
            if (!PyDict_Next(mapping, &pos, &k, &v)) return 0;
            if (remaining-- == 0) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                return -1;
            }
            object key = ref(k), value = ref(v);
            if (fn(key.ptr(), value.ptr()) < 0) return -1;
        }
    }
    object items = own(call_method0(mapping, names.items));
    if (!items.is_valid()) return -1;
    object it = own(PyObject_GetIter(items.ptr()));
    if (!it.is_valid()) return -1;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        object pair = own(raw);
        object tup = own(PySequence_Tuple(pair.ptr()));
        if (!tup.is_valid()) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                             Py_TYPE(pair.ptr())->tp_name);
            }
            return -1;
        }
        Py_ssize_t n = PyTuple_GET_SIZE(tup.ptr());
        if (n != 2) {
            if (n < 2)
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
            else
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            return -1;
        }
        if (fn(PyTuple_GET_ITEM(tup.ptr(), 0), PyTuple_GET_ITEM(tup.ptr(), 1)) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Iterates any iterable, calling fn(item) -> int (1 stops early).
template <class Fn> int for_each(PyObject *iterable, Fn &&fn) {
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        // Index-based like the list iterator, so growth during the walk is seen.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(iterable); i++) {
            object item = ref(PySequence_Fast_GET_ITEM(iterable, i));
            int r = fn(item.ptr());
            if (r < 0) return -1;
            if (r > 0) return 0;
        }
        return 0;
    }
    object it = own(PyObject_GetIter(iterable));
    if (!it.is_valid()) return -1;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        object item = own(raw);
        int r = fn(item.ptr());
        if (r < 0) return -1;
        if (r > 0) return 0;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Operations called through the instance. For a pristine node the native
// function is what the lookup would find, so it is called directly.

PyObject *base_update_impl(PyObject *self, PyObject *data);
PyObject *base_update_extra_impl(PyObject *self, PyObject *data, PyObject *list_extend);
PyObject *base_roll_up(PyObject *self, PyObject *);
PyObject *campaign_roll_up(PyObject *self, PyObject *);
PyObject *task_roll_up(PyObject *self, PyObject *);
PyObject *plugin_roll_up(PyObject *self, PyObject *);

// The class's method is what self.<name> finds unless the instance's own
// __dict__ holds that name.
inline int method_kind(PyObject *self, PyObject *name) {
    int k = pristine_kind(self);
    if (k < 0) return -1;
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

PyObject *call_update(PyObject *self, PyObject *data) {
    if (method_kind(self, names.update) >= 0) return base_update_impl(self, data);
    return call_method1(self, names.update, data);
}

PyObject *call_update_extra(PyObject *self, PyObject *data) {
    if (method_kind(self, names.update_extra) >= 0) return base_update_extra_impl(self, data, Py_True);
    return call_method1(self, names.update_extra, data);
}

PyObject *call_roll_up(PyObject *self) {
    switch (method_kind(self, names.roll_up)) {
    case 0:
    case 4: return base_roll_up(self, nullptr);
    case 1: return campaign_roll_up(self, nullptr);
    case 2: return task_roll_up(self, nullptr);
    case 3: return plugin_roll_up(self, nullptr);
    default: return call_method0(self, names.roll_up);
    }
}

// ---------------------------------------------------------------------------
// ReportObjectBase

int base_init_impl(PyObject *self, PyObject *id, PyObject *seq_num, PyObject *parent, PyObject *type) {
    object type_value;
    int t = type ? PyObject_IsTrue(type) : 0;
    if (t < 0) return -1;
    if (t) {
        type_value = ref(type);
    } else {
        type_value = own(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(self)),
                                          names.dunder_name));
        if (!type_value.is_valid()) return -1;
    }
    if (set(self, names.type, type_value.ptr()) < 0) return -1;
    if (set(self, names.id, id) < 0) return -1;
    if (set(self, names.seq_num, seq_num) < 0) return -1;
    if (set(self, names._parent, parent ? parent : Py_None) < 0) return -1;
    if (set(self, names.name, id) < 0) return -1;
    if (set(self, names.starttime, Py_None) < 0) return -1;
    if (set(self, names.stoptime, Py_None) < 0) return -1;
    if (set(self, names.runtime, Py_None) < 0) return -1;
    if (set(self, names.result_rollup, Py_None) < 0) return -1;
    if (set_empty_list(self, names.details) < 0) return -1;
    object extra = own(PyDict_New());
    if (!extra.is_valid() || set(self, names.extra, extra.ptr()) < 0) return -1;
    // A child joins its parent's listener.
    if (!N(self)->listener && parent && PyObject_TypeCheck(parent, ReportObjectBase_Type) &&
        N(parent)->listener) {
        EventSink *sink = N(parent)->listener;
        sink->retain();
        N(self)->listener = sink;
        if (sink->added(self, parent, id, seq_num, type) < 0) return -1;
    }
    return 0;
}

int base_init_parse(PyObject *self, PyObject *args, PyObject *kwds, const char *fmt) {
    static const char *kwlist[] = {"id", "seq_num", "parent", "type", nullptr};
    PyObject *id, *seq_num, *parent = Py_None, *type = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, fmt, const_cast<char **>(kwlist), &id, &seq_num,
                                     &parent, &type))
        return -1;
    return base_init_impl(self, id, seq_num, parent, type);
}

int base_init(PyObject *self, PyObject *args, PyObject *kwds) {
    return base_init_parse(self, args, kwds, "OO|OO:ReportObjectBase.__init__");
}

// Subclass constructors take keywords only and pass them all to the base.
int sub_init_prologue(PyObject *self, PyObject *args, PyObject *kwds, const char *where) {
    if (reject_positional(args, where) < 0) return -1;
    object empty = own(PyTuple_New(0));
    if (!empty.is_valid()) return -1;
    return base_init_parse(self, empty.ptr(), kwds, "OO|OO:ReportObjectBase.__init__");
}

// The path of a node whose ancestors are all pristine nodes, walked without
// recursion and without running any Python code: fills `chain` from the node
// up to the top of its path and returns 1; returns 0 when the generic walk
// must decide (another kind of parent, an unset attribute, a loop, Campaign
// rebound: its isinstance() may run code), -1 on error.
int native_path(PyObject *self, std::vector<object> &chain) {
    PyObject *campaign_cls = module_global(names.g_Campaign);
    if (!campaign_cls) return -1;
    if (campaign_cls != reinterpret_cast<PyObject *>(Campaign_Type)) return 0;
    const size_t limit = static_cast<size_t>(Py_GetRecursionLimit());
    try {
        chain.reserve(8);  // a job's paths are short
        for (object n = ref(self);;) {
            if (pristine_kind(n.ptr()) < 0 || !N(n.ptr())->slots[kId] || chain.size() >= limit) return 0;
            chain.push_back(n);
            PyObject *raw = N(n.ptr())->slots[kParent];
            if (!raw) return 0;
            if (raw == Py_None || Py_TYPE(raw) == Campaign_Type) return 1;
            if (pristine_kind(raw) < 0) return 0;  // its truth and class need the generic walk
            n = ref(raw);
        }
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return -1;
    }
}

// fullid of a path that native_path walked: the ids joined by dots (the
// top's own id for a path of one).
PyObject *path_fullid(const std::vector<object> &chain) {
    Py_ssize_t n = static_cast<Py_ssize_t>(chain.size());
    if (n == 1) return Py_NewRef(N(chain[0].ptr())->slots[kId]);
    object parts = own(PyList_New(n));
    if (!parts.is_valid()) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++)
        PyList_SET_ITEM(parts.ptr(), i, Py_NewRef(N(chain[n - 1 - i].ptr())->slots[kId]));
    // The ids are held by the list while str() runs, whatever it does.
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *text = PyObject_Str(PyList_GET_ITEM(parts.ptr(), i));
        if (!text || PyList_SetItem(parts.ptr(), i, text) < 0) return nullptr;
    }
    return PyUnicode_Join(names.dot, parts.ptr());
}

// idlist of a path that native_path walked: its ids, top first.
PyObject *path_idlist(const std::vector<object> &chain) {
    Py_ssize_t n = static_cast<Py_ssize_t>(chain.size());
    PyObject *lst = PyList_New(n);
    if (!lst) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++)
        PyList_SET_ITEM(lst, i, Py_NewRef(N(chain[n - 1 - i].ptr())->slots[kId]));
    return lst;
}

// `not self._parent or isinstance(self._parent, Campaign)`: 1 when the node
// is the top of its path, 0 when not, -1 on error.
int path_top(PyObject *self) {
    object parent = own(get(self, names._parent));
    if (!parent.is_valid()) return -1;
    int truth = PyObject_IsTrue(parent.ptr());
    if (truth <= 0) return truth < 0 ? -1 : 1;
    parent = own(get(self, names._parent));
    if (!parent.is_valid()) return -1;
    return is_instance_of(parent.ptr(), names.g_Campaign);
}

// fullid: the id at the top of a path, else str(parent.fullid) + "." + str(id).
PyObject *node_fullid(PyObject *self, void *) {
    {
        std::vector<object> chain;
        int r = native_path(self, chain);
        if (r < 0) return nullptr;
        if (r > 0) return path_fullid(chain);
    }
    RecursionGuard guard(" while computing fullid");
    if (!guard.ok()) return nullptr;
    // As the plain class reads them: _parent for its truth and class, then
    // the parent's fullid, then the node's own id.
    int top = path_top(self);
    if (top < 0) return nullptr;
    if (top) return get(self, names.id);
    object parent = own(get(self, names._parent));
    if (!parent.is_valid()) return nullptr;
    object pfull = own(get(parent.ptr(), names.fullid));
    if (!pfull.is_valid()) return nullptr;
    object ps = own(PyObject_Str(pfull.ptr()));
    if (!ps.is_valid()) return nullptr;
    object id = own(get(self, names.id));
    if (!id.is_valid()) return nullptr;
    object is = own(PyObject_Str(id.ptr()));
    if (!is.is_valid()) return nullptr;
    return PyUnicode_FromFormat("%U.%U", ps.ptr(), is.ptr());
}

// idlist: [id] at the top of a path, else parent.idlist + [id].
PyObject *node_idlist(PyObject *self, void *) {
    {
        std::vector<object> chain;
        int r = native_path(self, chain);
        if (r < 0) return nullptr;
        if (r > 0) return path_idlist(chain);
    }
    RecursionGuard guard(" while computing idlist");
    if (!guard.ok()) return nullptr;
    int top = path_top(self);
    if (top < 0) return nullptr;
    if (top) {
        object id = own(get(self, names.id));
        if (!id.is_valid()) return nullptr;
        object lst = own(PyList_New(1));
        if (!lst.is_valid()) return nullptr;
        PyList_SET_ITEM(lst.ptr(), 0, id.release().ptr());
        return lst.release().ptr();
    }
    object parent = own(get(self, names._parent));
    if (!parent.is_valid()) return nullptr;
    // A native node's idlist is a fresh list of its own: extended in place.
    const bool fresh = pristine_kind(parent.ptr()) >= 0;
    object plist = own(get(parent.ptr(), names.idlist));
    if (!plist.is_valid()) return nullptr;
    object id = own(get(self, names.id));
    if (!id.is_valid()) return nullptr;
    if (fresh && PyList_CheckExact(plist.ptr())) {
        if (PyList_Append(plist.ptr(), id.ptr()) < 0) return nullptr;
        return plist.release().ptr();
    }
    object tail = own(PyList_New(1));
    if (!tail.is_valid()) return nullptr;
    PyList_SET_ITEM(tail.ptr(), 0, id.release().ptr());
    return PyNumber_Add(plist.ptr(), tail.ptr());
}

int readonly_set(PyObject *self, PyObject *, void *closure) {
    PyErr_Format(PyExc_AttributeError, "property '%s' of '%.100s' object has no setter",
                 static_cast<const char *>(closure), type_name(Py_TYPE(self)));
    return -1;
}

// The shared body of start(): starttime from get_time(), then update(kwargs).
PyObject *base_start_impl(PyObject *self, PyObject *kwargs) {
    PyObject *get_time = module_global(names.g_get_time);
    if (!get_time) return nullptr;
    object keep = ref(get_time);
    object now = own(PyObject_CallNoArgs(get_time));
    if (!now.is_valid()) return nullptr;
    if (set(self, names.starttime, now.ptr()) < 0) return nullptr;
    object data = kwargs ? ref(kwargs) : own(PyDict_New());
    if (!data.is_valid()) return nullptr;
    object r = own(call_update(self, data.ptr()));
    if (!r.is_valid()) return nullptr;
    Py_RETURN_NONE;
}

PyObject *base_start(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (reject_positional(args, "start") < 0) return nullptr;
    return base_start_impl(self, kwargs);
}

// The shared body of stop(); consumes `result_rollup` from kw (a dict we own).
PyObject *base_stop_impl(PyObject *self, PyObject *kw) {
    object start = own(get(self, names.starttime));
    if (!start.is_valid()) return nullptr;
    if (start.ptr() != Py_None) {
        PyObject *get_time = module_global(names.g_get_time);
        if (!get_time) return nullptr;
        object keep = ref(get_time);
        object now = own(PyObject_CallNoArgs(get_time));
        if (!now.is_valid()) return nullptr;
        if (set(self, names.stoptime, now.ptr()) < 0) return nullptr;
        object stop = own(get(self, names.stoptime));
        if (!stop.is_valid()) return nullptr;
        object start2 = own(get(self, names.starttime));
        if (!start2.is_valid()) return nullptr;
        object delta = own(PyNumber_Subtract(stop.ptr(), start2.ptr()));
        if (!delta.is_valid()) return nullptr;
        object secs = own(call_method0(delta.ptr(), names.total_seconds));
        if (!secs.is_valid()) return nullptr;
        if (set(self, names.runtime, secs.ptr()) < 0) return nullptr;
    }
    object flag;
    PyObject *popped = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyDict_Pop(kw, names.result_rollup, &popped) < 0) return nullptr;
#else
    popped = PyDict_GetItemWithError(kw, names.result_rollup);
    if (popped) {
        Py_INCREF(popped);
        if (PyDict_DelItem(kw, names.result_rollup) < 0) {
            Py_DECREF(popped);
            return nullptr;
        }
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
#endif
    flag = popped ? own(popped) : ref(Py_True);
    if (set(self, names.result_rollup, flag.ptr()) < 0) return nullptr;
    object r = own(call_update(self, kw));
    if (!r.is_valid()) return nullptr;
    int truth = PyObject_IsTrue(flag.ptr());
    if (truth < 0) return nullptr;
    if (truth) {
        object r2 = own(call_roll_up(self));
        if (!r2.is_valid()) return nullptr;
    }
    Py_RETURN_NONE;
}

// A private copy of the keywords: stop() removes keys from it.
PyObject *copy_kwargs(PyObject *kwargs) { return kwargs ? PyDict_Copy(kwargs) : PyDict_New(); }

PyObject *base_stop(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (reject_positional(args, "stop") < 0) return nullptr;
    object kw = own(copy_kwargs(kwargs));
    if (!kw.is_valid()) return nullptr;
    return base_stop_impl(self, kw.ptr());
}

// key in order, for the text keys of update() on an exact native node: a set
// made from its class's _ARG_ORDER list of texts answers alike while that
// list holds the same objects (checked, by identity, at every use).
PyObject *order_set(int k, PyObject *order) {
    OrderSet &e = state.nodes.order_sets[k];
    Py_ssize_t n = PyList_GET_SIZE(order);
    if (e.list == order && PyTuple_GET_SIZE(e.items) == n) {
        Py_ssize_t i = 0;
        while (i < n && PyList_GET_ITEM(order, i) == PyTuple_GET_ITEM(e.items, i)) i++;
        if (i == n) return e.set;
    }
    for (Py_ssize_t i = 0; i < n; i++)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(order, i))) return nullptr;
    PyObject *items = PyList_AsTuple(order);
    PyObject *set = items ? PySet_New(items) : nullptr;
    if (!set) {
        Py_XDECREF(items);
        PyErr_Clear();
        return nullptr;
    }
    Py_XSETREF(e.list, Py_NewRef(order));
    Py_XSETREF(e.items, items);
    Py_XSETREF(e.set, set);
    return set;
}

int in_order(PyObject *self, PyObject *order, PyObject *key) {
    int k = pristine_kind(self);
    if (k >= 0 && PyList_CheckExact(order) && PyUnicode_CheckExact(key) &&
        PyDict_GetItemWithError(kind_type(k)->tp_dict, names._ARG_ORDER) == order) {
        if (PyObject *set = order_set(k, order)) {
            state.nodes.order_route.note_native();
            return PySet_Contains(set, key);
        }
    }
    if (PyErr_Occurred()) return -1;
    state.nodes.order_route.note_generic();
    return PySequence_Contains(order, key);
}

PyObject *base_update_impl(PyObject *self, PyObject *data) {
    object extras = own(PyDict_New());
    if (!extras.is_valid()) return nullptr;
    object order = own(get(self, names._ARG_ORDER));
    if (!order.is_valid()) return nullptr;
    int rc = for_each_item(data, [&](PyObject *key, PyObject *value) -> int {
        int known = in_order(self, order.ptr(), key);
        if (known < 0) return -1;
        if (!known) return PyDict_SetItem(extras.ptr(), key, value);
        object cur = own(nget_or_none(self, key));
        if (!cur.is_valid()) return -1;
        if (PyList_Check(cur.ptr())) {
            if (PyList_Check(value)) {
                if (PyList_CheckExact(cur.ptr())) {
                    Py_ssize_t n = PyList_GET_SIZE(cur.ptr());
                    return PyList_SetSlice(cur.ptr(), n, n, value);
                }
                object r = own(call_method1(cur.ptr(), names.extend, value));
                return r.is_valid() ? 0 : -1;
            }
            return append_to(cur.ptr(), value);
        }
        return PyObject_SetAttr(self, key, value);
    });
    if (rc < 0) return nullptr;
    object r = own(call_update_extra(self, extras.ptr()));
    if (!r.is_valid()) return nullptr;
    Py_RETURN_NONE;
}

// update(data) is on the hot path: the common one-positional call skips the
// argument parser; anything else goes through it for the host's errors.
PyObject *base_update(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs == 1 && !kwnames) return base_update_impl(self, args[0]);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    object tup = own(PyTuple_New(nargs));
    if (!tup.is_valid()) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++) PyTuple_SET_ITEM(tup.ptr(), i, Py_NewRef(args[i]));
    object kw;
    if (nkw) {
        kw = own(PyDict_New());
        if (!kw.is_valid()) return nullptr;
        for (Py_ssize_t i = 0; i < nkw; i++)
            if (PyDict_SetItem(kw.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return nullptr;
    }
    static const char *kwlist[] = {"data", nullptr};
    PyObject *data;
    if (!PyArg_ParseTupleAndKeywords(tup.ptr(), nkw ? kw.ptr() : nullptr, "O:update",
                                     const_cast<char **>(kwlist), &data))
        return nullptr;
    return base_update_impl(self, data);
}

PyObject *base_update_extra_impl(PyObject *self, PyObject *data, PyObject *list_extend) {
    PyObject *fn = module_global(names.g_recursive_update);
    if (!fn) return nullptr;
    object keep = ref(fn);
    object extra = own(get(self, names.extra));
    if (!extra.is_valid()) return nullptr;
    const bool empty = PyDict_CheckExact(data) && PyDict_GET_SIZE(data) == 0;
    if (empty && fn == state.nodes.recursive_update) {
        state.nodes.merge_route.note_native();
        Py_RETURN_NONE;
    }
    if (empty) state.nodes.merge_route.note_generic();
    PyObject *argv[] = {nullptr, extra.ptr(), data, list_extend};
    object r = own(PyObject_Vectorcall(fn, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       state.nodes.list_extend_kwnames));
    if (!r.is_valid()) return nullptr;
    Py_RETURN_NONE;
}

PyObject *base_update_extra(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"data", "list_extend", nullptr};
    PyObject *data, *list_extend = Py_True;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:update_extra", const_cast<char **>(kwlist),
                                     &data, &list_extend))
        return nullptr;
    return base_update_extra_impl(self, data, list_extend);
}

PyObject *base_add_detail(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"detail", nullptr};
    PyObject *detail;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_detail", const_cast<char **>(kwlist),
                                     &detail))
        return nullptr;
    object details = own(get(self, names.details));
    if (!details.is_valid()) return nullptr;
    if (append_to(details.ptr(), detail) < 0) return nullptr;
    Py_RETURN_NONE;
}

// a += b; the framework's result values without their Python code (see
// values::add_results).
PyObject *result_iadd(PyObject *a, PyObject *b) {
    guard::Outcome o = values::add_results(a, b);
    return o.is_declined() ? PyNumber_InPlaceAdd(a, b) : o.release();
}

// parent.<attr> = node_value.clone() when it is None, else parent.<attr> += node_value.

int merge_into(PyObject *parent, PyObject *attr, PyObject *value) {
    object cur = own(get(parent, attr));
    if (!cur.is_valid()) return -1;
    if (cur.ptr() == Py_None) {
        object c = own(call_method0(value, names.clone));
        if (!c.is_valid()) return -1;
        return set(parent, attr, c.ptr());
    }
    object sum = own(result_iadd(cur.ptr(), value));
    if (!sum.is_valid()) return -1;
    return set(parent, attr, sum.ptr());
}


int health_entry(PyObject *self, PyObject *parent, PyObject *entry) {
    // TestResult.from_str(entry["result"]): the callee first, then its argument.
    PyObject *result_cls = module_global(names.g_TestResult);
    if (!result_cls) return -1;
    object from_str = own(PyObject_GetAttr(result_cls, names.from_str));
    if (!from_str.is_valid()) return -1;
    object name = own(PyObject_GetItem(entry, names.result));
    if (!name.is_valid()) return -1;
    object r = own(call1(from_str.ptr(), name.ptr()));
    if (!r.is_valid()) return -1;
    object hr = own(get(self, names.health_result));
    if (!hr.is_valid()) return -1;
    if (hr.ptr() == Py_None) {
        if (set(self, names.health_result, r.ptr()) < 0) return -1;
    } else {
        object sum = own(result_iadd(hr.ptr(), r.ptr()));
        if (!sum.is_valid() || set(self, names.health_result, sum.ptr()) < 0) return -1;
    }
    object name2 = own(PyObject_GetItem(entry, names.result));
    if (!name2.is_valid()) return -1;
    object key = own(lower_name(name2.ptr()));
    if (!key.is_valid()) return -1;
    object hs = own(get(self, names.health_summary));
    if (!hs.is_valid() || counter_add(hs.ptr(), key.ptr(), state.nodes.one) < 0) return -1;
    object mine = own(get(self, names.health_result));
    if (!mine.is_valid() || merge_into(parent, names.health_result, mine.ptr()) < 0) return -1;
    object phs = own(get(parent, names.health_summary));
    if (!phs.is_valid() || counter_add(phs.ptr(), key.ptr(), state.nodes.one) < 0) return -1;
    return 0;
}

PyObject *base_roll_up(PyObject *self, PyObject *) {
    RecursionGuard guard(" while rolling up results");
    if (!guard.ok()) return nullptr;
    object parent = own(get(self, names._parent));
    if (!parent.is_valid()) return nullptr;
    int truth = PyObject_IsTrue(parent.ptr());
    if (truth < 0) return nullptr;
    if (!truth) Py_RETURN_NONE;
    for (PyObject *cls_name : {names.g_Campaign, names.g_Task}) {
        int is = is_instance_of(parent.ptr(), cls_name);
        if (is < 0) return nullptr;
        if (is) Py_RETURN_NONE;
    }
    object result = own(nget_or_none(self, names.result));
    if (!result.is_valid()) return nullptr;
    if (result.ptr() == Py_None) Py_RETURN_NONE;
    if (merge_into(parent.ptr(), names.result, result.ptr()) < 0) return nullptr;

    object extra = own(get(self, names.extra));
    if (!extra.is_valid()) return nullptr;
    int has_health = PySequence_Contains(extra.ptr(), names.health);
    if (has_health < 0) return nullptr;
    if (has_health) {
        object entries = own(PyObject_GetItem(extra.ptr(), names.health));
        if (!entries.is_valid()) return nullptr;
        if (for_each(entries.ptr(), [&](PyObject *entry) {
                return health_entry(self, parent.ptr(), entry);
            }) < 0)
            return nullptr;
    } else {
        object hr = own(get(self, names.health_result));
        if (!hr.is_valid()) return nullptr;
        if (hr.ptr() == Py_None) {
            PyObject *passed = module_global(names.g_Passed);
            if (!passed || set(self, names.health_result, passed) < 0) return nullptr;
        } else if (merge_into(parent.ptr(), names.health_result, hr.ptr()) < 0) {
            return nullptr;
        }
        object hs = own(get(self, names.health_summary));
        if (!hs.is_valid()) return nullptr;
        object phs = own(get(parent.ptr(), names.health_summary));
        if (!phs.is_valid()) return nullptr;
        for (PyObject *key : state.nodes.health_keys) {
            object v = own(counter_getitem(hs.ptr(), key));
            if (!v.is_valid() || counter_setitem(phs.ptr(), key, v.ptr()) < 0) return nullptr;
        }
    }
    object r = own(call_roll_up(parent.ptr()));
    if (!r.is_valid()) return nullptr;
    Py_RETURN_NONE;
}

// A call that may run Python code is (or was just) made: the caller's flag,
// and the guards are looked at again before they are next relied on.
inline void code_runs(bool &ran) {
    ran = true;
    guard::python_may_have_run();
}

// Whether looking an exact text up among the dict's keys runs no code: every
// key is an exact text too.
inline bool text_keys_only(PyObject *d) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v))
        if (!PyUnicode_CheckExact(k)) return false;
    return true;
}

// VALUE_IGNORE as bound at import is still [None, [], {}] (the same list
// holding the same None and the same two containers, both still empty).
inline bool ignore_pristine(PyObject *ignore) { return ignore == state.nodes.ignore && state.nodes.ignore_guards.intact(); }

// v in [None, [], {}] for values whose comparisons run no code: 1 or 0, and
// -1 for any other value.
int ignored_natively(PyObject *v) {
    if (v == Py_None) return 1;
    if (PyList_CheckExact(v)) return PyList_GET_SIZE(v) == 0;
    if (PyDict_CheckExact(v)) return PyDict_GET_SIZE(v) == 0;
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
        PyTuple_CheckExact(v) || pristine_kind(v) >= 0 || values::result_outside_ignore(v))
        return 0;
    // A class with object's own comparison (a counter, a plain object)
    // compares unequal to all three without running code.
    if (Py_TYPE(v)->tp_richcompare == PyBaseObject_Type.tp_richcompare) return 0;
    return -1;
}

// v in VALUE_IGNORE, decided natively while VALUE_IGNORE is as bound at import.
// ran is set when the comparisons of the generic test were made; known: the
// caller found ignore pristine and nothing has run since.
int ignored(PyObject *ignore, PyObject *v, bool &ran, bool known = false) {
    guard::Routes &route = state.nodes.ignore_route;
    if (known || ignore_pristine(ignore)) {
        int r = ignored_natively(v);
        if (r >= 0) {
            route.note_native();
            return r;
        }
    }
    route.note_generic();
    code_runs(ran);
    return PySequence_Contains(ignore, v);
}

// fullid or idlist of an exact native node whose whole path is exact native
// nodes with text ids: computed as the getter computes it, and nothing in
// that runs code. 1 with the value in *out, 0 when the path is another one
// (the getter then reads it generically), -1 on error.
int plain_path_entry(PyObject *self, PyObject *name, PyObject **out) {
    std::vector<object> chain;
    int r = native_path(self, chain);
    if (r <= 0) return r;
    for (const object &n : chain)
        if (!PyUnicode_CheckExact(N(n.ptr())->slots[kId])) return 0;
    *out = name == names.fullid ? path_fullid(chain) : path_idlist(chain);
    return *out ? 1 : -1;
}

// The class attribute _ARG_ORDER of an exact native node, read as the generic
// attribute lookup reads it when that runs no code: a plain list found along
// the MRO and no instance attributes that could shadow it. nullptr (no
// exception set) when the lookup has to be the generic one.
inline PyObject *plain_order(PyObject *self) {
    if (pristine_kind(self) < 0) return nullptr;
    PyObject *d = N(self)->dict;
    if (d && PyDict_GET_SIZE(d)) return nullptr;  // its keys' comparisons may run code
    PyObject *order = _PyType_Lookup(Py_TYPE(self), names._ARG_ORDER);
    return order && PyList_CheckExact(order) ? Py_NewRef(order) : nullptr;
}

// The entries of the node's mapping for the results document, in order.
// ran is set when a call that may run Python code was made (a generic
// attribute read, an iterator, a comparison, a sink adding a key by its hash);
// it is left alone otherwise.
template <class Sink> int report_entries(PyObject *self, Sink &&sink, bool &ran) {
    object order = own(plain_order(self));
    if (!order.is_valid()) {
        code_runs(ran);
        order = own(get(self, names._ARG_ORDER));
        if (!order.is_valid()) return -1;
    }
    if (!PyList_CheckExact(order.ptr()) && !PyTuple_CheckExact(order.ptr())) code_runs(ran);
    // What the loop reads for each name (the node's class as recorded,
    // VALUE_IGNORE as bound at import) is looked at again after every call
    // that may have run code, as the plain loop would meet a change; until
    // then it cannot have changed and is not checked again.
    int kind = -1;
    bool ignore_ok = false, fresh = false;
    return for_each(order.ptr(), [&](PyObject *k) -> int {
        if (ran || !fresh) {
            kind = pristine_kind(self);
            ignore_ok = kind >= 0 && ignore_pristine(guard::dict_peek(module_dict, names.g_VALUE_IGNORE));
            fresh = true;
        }
        PyObject **slot = kind >= 0 ? slot_for(self, kind, k) : nullptr;
        // A pending empty list is left out as [] would be, without making it.
        if (slot && ignore_ok && !*slot && pending(N(self), slot_index(self, slot))) return 0;
        object v;
        if (slot) {
            // A slot of an exact native node, read as nget_or_none reads it.
            if (!*slot && pending(N(self), slot_index(self, slot))) {
                code_runs(ran);  // making a list may collect garbage, whose finalizers are code
                if (realize(self, slot_index(self, slot)) < 0) return -1;
            }
            v = ref(*slot ? *slot : Py_None);
        } else {
            PyObject *got = nullptr;
            int plain = kind >= 0 && (k == names.fullid || k == names.idlist) ? plain_path_entry(self, k, &got) : 0;
            if (plain < 0) return -1;
            if (plain) {
                v = own(got);
            } else {
                code_runs(ran);  // the generic attribute lookup
                v = own(getattr_or_none(self, k));
                if (!v.is_valid()) return -1;
            }
        }
        const bool known = !ran && ignore_ok;  // VALUE_IGNORE is the list checked above
        object ign;
        if (known) {
            ign = ref(state.nodes.ignore);
        } else {
            PyObject *ignore = module_global(names.g_VALUE_IGNORE);
            if (!ignore) return -1;
            ign = ref(ignore);
        }
        int skip = ignored(ign.ptr(), v.ptr(), ran, known);
        if (skip < 0) return -1;
        if (skip) return 0;
        return sink(k, v.ptr());
    });
}

PyObject *base_to_report_data_impl(PyObject *self) {
    object d = own(PyDict_New());
    if (!d.is_valid()) return nullptr;
    bool ran = false;
    auto add = [&](PyObject *k, PyObject *v) {
        // A key that is no exact text may run code by its hash and
        // comparisons, now and for every key added after it.
        if (!PyUnicode_CheckExact(k)) code_runs(ran);
        return PyDict_SetItem(d.ptr(), k, v);
    };
    if (report_entries(self, add, ran) < 0) return nullptr;
    return d.release().ptr();
}

PyObject *base_to_report_data(PyObject *self, PyObject *) { return base_to_report_data_impl(self); }

PyObject *base_to_dict(PyObject *self, PyObject *) {
    object d = own(PyDict_New());
    if (!d.is_valid()) return nullptr;
    object order = own(get(self, names._ARG_ORDER));
    if (!order.is_valid()) return nullptr;
    int rc = for_each(order.ptr(), [&](PyObject *k) -> int {
        PyObject *v;
        int r = nlookup(self, k, &v);
        if (r <= 0) return r;
        object value = own(v);
        return PyDict_SetItem(d.ptr(), k, value.ptr()) < 0 ? -1 : 0;
    });
    if (rc < 0) return nullptr;
    for (PyObject *key : {names.tasks, names.sections}) {
        PyObject *children = PyDict_GetItemWithError(d.ptr(), key);
        if (!children) {
            if (PyErr_Occurred()) return nullptr;
            continue;
        }
        object keep = ref(children);
        object ids = own(PyList_New(0));
        if (!ids.is_valid()) return nullptr;
        if (for_each(keep.ptr(), [&](PyObject *c) -> int {
                object id = own(get(c, names.id));
                if (!id.is_valid()) return -1;
                return PyList_Append(ids.ptr(), id.ptr());
            }) < 0)
            return nullptr;
        if (PyDict_SetItem(d.ptr(), key, ids.ptr()) < 0) return nullptr;
    }
    object seq = own(get(self, names.seq_num));
    if (!seq.is_valid() || PyDict_SetItem(d.ptr(), names.seq_num, seq.ptr()) < 0) return nullptr;
    PyObject *lf;
    int r = nlookup(self, names.logfile, &lf);
    if (r < 0) return nullptr;
    if (r > 0) {
        object logfile = own(lf);
        if (PyDict_SetItem(d.ptr(), names.logfile, logfile.ptr()) < 0) return nullptr;
    }
    return d.release().ptr();
}

// The writers live in the frame above the nodes, which hands them down at
// import (state.writers) before it makes the node types.
PyObject *no_writers(const char *what) {
    PyErr_Format(PyExc_SystemError, "%s(): the module's document writers are not set up", what);
    return nullptr;
}

PyObject *base_dump_json(PyObject *self, PyObject *) {
    auto write = state.writers.dump_json;
    return write ? write(self) : no_writers("dump_json");
}
PyObject *base_dump_yaml(PyObject *self, PyObject *) {
    auto write = state.writers.dump_yaml;
    return write ? write(self) : no_writers("dump_yaml");
}

// Copying and pickling see a node as a plain Python object would show it:
// one state dictionary holding its slot attributes and its __dict__.
PyObject *node_getstate(PyObject *self, PyObject *) {
    NodeObject *o = N(self);
    object result = own(o->dict ? PyDict_Copy(o->dict) : PyDict_New());
    if (!result.is_valid()) return nullptr;
    const NodeState &ns = state.nodes;
    int k = static_cast<int>(o->kind);
    for (int i = 0; i < ns.kind_nslots[k]; i++) {
        if (realize(self, ns.kind_slots[k][i].index) < 0) return nullptr;
        PyObject *v = o->slots[ns.kind_slots[k][i].index];
        if (v && PyDict_SetItem(result.ptr(), ns.kind_slots[k][i].name, v) < 0) return nullptr;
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
        if (PyObject_GenericSetAttr(self, key.ptr(), value.ptr()) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// vars(node) and node.__dict__: a live mapping of all the node's attributes,
// its slots (in slot order) and then its extra ones, as the instance
// dictionary of a plain Python object shows them. Reading, writing, deleting
// and iterating act on the node's own storage, bypassing class descriptors
// as a real __dict__ does. The mapping methods come from
// collections.abc.MutableMapping (a subclass made at import).

struct AttrsObject {
    PyObject_HEAD
    PyObject *node;
};

inline NodeObject *attrs_node(PyObject *view) { return N(reinterpret_cast<AttrsObject *>(view)->node); }

// The slot behind a text key for the node's class, or -1 (no error).
Py_ssize_t slot_of_key(NodeObject *o, PyObject *key) {
    if (!PyUnicode_Check(key)) return -1;
    const int k = static_cast<int>(o->kind);
    for (int i = 0; i < state.nodes.kind_nslots[k]; i++)
        if (state.nodes.kind_slots[k][i].name == key) return state.nodes.kind_slots[k][i].index;
    for (int i = 0; i < state.nodes.kind_nslots[k]; i++)
        if (PyUnicode_Compare(state.nodes.kind_slots[k][i].name, key) == 0) return state.nodes.kind_slots[k][i].index;
    return -1;
}

inline bool slot_present(NodeObject *o, Py_ssize_t index) { return o->slots[index] || pending(o, index); }

void set_key_error(PyObject *key) {
    // As dict does: a tuple key is wrapped so that it is not taken for the arguments.
    PyObject *args = PyTuple_Pack(1, key);
    if (!args) return;
    PyErr_SetObject(PyExc_KeyError, args);
    Py_DECREF(args);
}

PyObject *attrs_getitem(PyObject *view, PyObject *key) {
    object node = ref(reinterpret_cast<AttrsObject *>(view)->node);
    NodeObject *o = N(node.ptr());
    Py_ssize_t i = slot_of_key(o, key);
    if (i >= 0) {
        if (realize(node.ptr(), i) < 0) return nullptr;
        if (o->slots[i]) return Py_NewRef(o->slots[i]);
    } else {
        // (No extra attributes: the empty dict still fails an unhashable key
        // with the host's own TypeError.)
        object dict = ref(o->dict ? o->dict : state.nodes.empty_dict);  // hashing the key may run code
        PyObject *v = PyDict_GetItemWithError(dict.ptr(), key);
        if (v) return Py_NewRef(v);
        if (PyErr_Occurred()) return nullptr;
    }
    set_key_error(key);
    return nullptr;
}

int attrs_setitem(PyObject *view, PyObject *key, PyObject *value) {
    object node = ref(reinterpret_cast<AttrsObject *>(view)->node);
    NodeObject *o = N(node.ptr());
    Py_ssize_t i = slot_of_key(o, key);
    if (i >= 0) {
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
    if (!o->dict && !(o->dict = PyDict_New())) return -1;
    object dict = ref(o->dict);
    return PyDict_SetItem(dict.ptr(), key, value);
}

Py_ssize_t attrs_len(PyObject *view) {
    NodeObject *o = attrs_node(view);
    const int k = static_cast<int>(o->kind);
    Py_ssize_t n = o->dict ? PyDict_GET_SIZE(o->dict) : 0;
    for (int i = 0; i < state.nodes.kind_nslots[k]; i++) n += slot_present(o, state.nodes.kind_slots[k][i].index);
    return n;
}

int attrs_contains(PyObject *view, PyObject *key) {
    object node = ref(reinterpret_cast<AttrsObject *>(view)->node);
    NodeObject *o = N(node.ptr());
    Py_ssize_t i = slot_of_key(o, key);
    if (i >= 0) return slot_present(o, i);
    object dict = ref(o->dict ? o->dict : state.nodes.empty_dict);
    return PyDict_Contains(dict.ptr(), key);
}

// The names at the time of the call: a later change of the node does not
// disturb a walk that is under way.
PyObject *attrs_keys_list(NodeObject *o) {
    const int k = static_cast<int>(o->kind);
    object keys = own(PyList_New(0));
    if (!keys.is_valid()) return nullptr;
    for (int i = 0; i < state.nodes.kind_nslots[k]; i++)
        if (slot_present(o, state.nodes.kind_slots[k][i].index) && PyList_Append(keys.ptr(), state.nodes.kind_slots[k][i].name) < 0)
            return nullptr;
    if (o->dict) {
        object extra = own(PyDict_Keys(o->dict));
        if (!extra.is_valid()) return nullptr;
        Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
        if (PyList_SetSlice(keys.ptr(), n, n, extra.ptr()) < 0) return nullptr;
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
    if (busy) return busy > 0 ? PyUnicode_FromString("{...}") : nullptr;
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
        if (ok) text = PyObject_Repr(d.ptr());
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

PyObject *node_get_dict(PyObject *self, void *) {
    auto *view = reinterpret_cast<AttrsObject *>(state.nodes.attrs_type->tp_alloc(state.nodes.attrs_type, 0));
    if (!view) return nullptr;
    view->node = Py_NewRef(self);
    return reinterpret_cast<PyObject *>(view);
}

// node.__dict__ = d: the node's attributes become d's items (d itself is
// copied, not kept); del node.__dict__ drops them all.
int node_set_dict(PyObject *self, PyObject *value, void *) {
    NodeObject *o = N(self);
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
        if (!fresh.is_valid() || (view && PyDict_Merge(fresh.ptr(), value, 1) < 0)) return -1;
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
            if (i < 0) continue;
            slots[static_cast<size_t>(i)] = ref(v);
            moved.push_back(ref(k));
        }
        for (const object &k : moved)
            if (PyDict_DelItem(fresh.ptr(), k.ptr()) < 0) return -1;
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
    PyType_Slot slots[] = {
        {Py_mp_subscript, reinterpret_cast<void *>(attrs_getitem)},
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
    if (!base.is_valid()) return -1;
    object abc = own(PyImport_ImportModule("collections.abc"));
    if (!abc.is_valid()) return -1;
    object mutable_mapping = own(PyObject_GetAttrString(abc.ptr(), "MutableMapping"));
    if (!mutable_mapping.is_valid()) return -1;
    object cls = own(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(OO){sNss}",
                                           "NodeAttributes", base.ptr(), mutable_mapping.ptr(),
                                           "__slots__", PyTuple_New(0),
                                           "__module__", "kivra.reporter.campaign"));
    if (!cls.is_valid()) return -1;
    state.nodes.attrs_type = reinterpret_cast<PyTypeObject *>(cls.release().ptr());
    return 0;
}

PyObject *base_to_yaml(PyObject *cls, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"dumper", "data", nullptr};
    PyObject *dumper, *data;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:to_yaml", const_cast<char **>(kwlist), &dumper,
                                     &data))
        return nullptr;
    auto represent = state.writers.to_yaml;
    return represent ? represent(cls, dumper, data) : no_writers("to_yaml");
}

// ---------------------------------------------------------------------------
// Log-file measurements shared by Plugin and Section.

// logs["begin"] = os.path.getsize(logfile), or 0 when that raises OSError.
int measure_begin(PyObject *logs, PyObject *logfile) {
    object size = own(os_path_call(names.getsize, logfile));
    if (!size.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) return -1;
        PyErr_Clear();
        size = own(PyLong_FromLong(0));
        if (!size.is_valid()) return -1;
    }
    return PyObject_SetItem(logs, names.begin, size.ptr());
}

// logs["size"] = os.path.getsize(logfile) - logs["begin"], or -1 on OSError.
int measure_size(PyObject *logs, PyObject *logfile) {
    object now = own(os_path_call(names.getsize, logfile));
    object grown;
    if (now.is_valid()) {
        object begin = own(PyObject_GetItem(logs, names.begin));
        if (begin.is_valid()) grown = own(PyNumber_Subtract(now.ptr(), begin.ptr()));
    }
    if (!grown.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) return -1;
        PyErr_Clear();
        grown = own(PyLong_FromLong(-1));
        if (!grown.is_valid()) return -1;
    }
    return PyObject_SetItem(logs, names.size, grown.ptr());
}

// The last log file name stored (state.nodes.last_log_name): the sections of
// a script all log to the script's file, so they can share one string
// instead of one each.
PyObject *shared_log_name(PyObject *name) {
    if (PyUnicode_CheckExact(name) && state.nodes.last_log_name && PyUnicode_CheckExact(state.nodes.last_log_name) &&
        PyUnicode_GET_LENGTH(name) == PyUnicode_GET_LENGTH(state.nodes.last_log_name) &&
        PyUnicode_Compare(name, state.nodes.last_log_name) == 0) {
        Py_DECREF(name);
        return Py_NewRef(state.nodes.last_log_name);
    }
    if (PyUnicode_CheckExact(name)) Py_XSETREF(state.nodes.last_log_name, Py_NewRef(name));
    return name;
}

// "file" = basename(logfile), then "begin".
int start_logs(PyObject *self, PyObject *logfile) {
    object logs = own(get(self, names.logs));
    if (!logs.is_valid()) return -1;
    PyObject *named = os_path_call(names.basename, logfile);
    object base = own(named ? shared_log_name(named) : nullptr);
    if (!base.is_valid()) return -1;
    if (PyObject_SetItem(logs.ptr(), names.file, base.ptr()) < 0) return -1;
    object lf = own(get(self, names.logfile));
    if (!lf.is_valid()) return -1;
    return measure_begin(logs.ptr(), lf.ptr());
}

// ---------------------------------------------------------------------------
// Campaign

int campaign_init(PyObject *self, PyObject *args, PyObject *kwds) {
    if (sub_init_prologue(self, args, kwds, "Campaign.__init__") < 0) return -1;
    if (set_new_counter(self, names.summary) < 0) return -1;
    if (set_new_counter(self, names.pluginsummary) < 0) return -1;
    if (set(self, names.health_result, Py_None) < 0) return -1;
    if (set_new_counter(self, names.health_summary) < 0) return -1;
    object zero_tasks = own(PyLong_FromLong(0));
    if (!zero_tasks.is_valid() || set(self, names.totaltasks, zero_tasks.ptr()) < 0) return -1;
    object tasks = own(PyList_New(0));
    if (!tasks.is_valid() || set(self, names.tasks, tasks.ptr()) < 0) return -1;
    if (!N(self)->listener) {
        EventSink *sink = root_listener ? root_listener(self) : nullptr;
        if (!sink && PyErr_Occurred()) return -1;
        if (sink) {
            sink->retain();
            N(self)->listener = sink;
            NodeObject *o = N(self);
            if (sink->added(self, nullptr, o->slots[kId], o->slots[kSeqNum], o->slots[kType]) < 0)
                return -1;
        }
    }
    return 0;
}

PyObject *campaign_testscripts(PyObject *self, void *) { return get(self, names.tasks); }

// Sum of the children's results that are not None (subject to `keep`).
template <class Keep> PyObject *sum_results(PyObject *children, Keep &&keep) {
    object total = ref(state.nodes.zero);
    int rc = for_each(children, [&](PyObject *c) -> int {
        object r = own(get(c, names.result));
        if (!r.is_valid()) return -1;
        if (r.ptr() == Py_None) return 0;
        int k = keep(c);
        if (k <= 0) return k;
        guard::Outcome o = values::add_results(total.ptr(), r.ptr());
        object s = own(o.is_declined() ? PyNumber_Add(total.ptr(), r.ptr()) : o.release());
        if (!s.is_valid()) return -1;
        total = s;
        return 0;
    });
    if (rc < 0) return nullptr;
    return total_or_none(total.ptr());
}

PyObject *campaign_result(PyObject *self, void *) {
    object tasks = own(get(self, names.tasks));
    if (!tasks.is_valid()) return nullptr;
    return sum_results(tasks.ptr(), [](PyObject *) { return 1; });
}

// A child counts unless its result_rollup is set (not None) and false.
int rollup_not_excluded(PyObject *c) {
    object rr = own(get(c, names.result_rollup));
    if (!rr.is_valid()) return -1;
    if (rr.ptr() == Py_None) return 1;
    int t = PyObject_IsTrue(rr.ptr());
    return t < 0 ? -1 : t;
}

// A child counts unless its result_rollup is the value False itself.
int rollup_not_false(PyObject *c) {
    object rr = own(get(c, names.result_rollup));
    if (!rr.is_valid()) return -1;
    return rr.ptr() != Py_False;
}

PyObject *pop_kw(PyObject *kw, PyObject *key, PyObject *dflt) {
    PyObject *v = PyDict_GetItemWithError(kw, key);
    if (!v) {
        if (PyErr_Occurred()) return nullptr;
        return Py_NewRef(dflt);
    }
    Py_INCREF(v);
    if (PyDict_DelItem(kw, key) < 0) {
        Py_DECREF(v);
        return nullptr;
    }
    return v;
}

PyObject *campaign_stop(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (reject_positional(args, "stop") < 0) return nullptr;
    object kw = own(copy_kwargs(kwargs));
    if (!kw.is_valid()) return nullptr;
    object num_tasks = own(pop_kw(kw.ptr(), names.num_tasks, state.nodes.zero));
    if (!num_tasks.is_valid()) return nullptr;
    object r = own(base_stop_impl(self, kw.ptr()));
    if (!r.is_valid()) return nullptr;
    if (set(self, names.totaltasks, num_tasks.ptr()) < 0) return nullptr;
    int positive = PyObject_RichCompareBool(num_tasks.ptr(), state.nodes.zero, Py_GT);
    if (positive < 0) return nullptr;
    if (positive) {
        object tasks = own(get(self, names.tasks));
        if (!tasks.is_valid()) return nullptr;
        long count = 0;
        if (for_each(tasks.ptr(), [&](PyObject *t) -> int {
                object st = own(get(t, names.starttime));
                if (!st.is_valid()) return -1;
                int started = PyObject_IsTrue(st.ptr());
                if (started <= 0) return started;
                int plugin = is_instance_of(t, names.g_Plugin);
                if (plugin < 0) return -1;
                if (!plugin) count++;
                return 0;
            }) < 0)
            return nullptr;
        object n = own(PyLong_FromLong(count));
        if (!n.is_valid()) return nullptr;
        object weight = own(PyNumber_TrueDivide(n.ptr(), num_tasks.ptr()));
        if (!weight.is_valid()) return nullptr;
        object summary = own(get(self, names.summary));
        if (!summary.is_valid() || PyObject_SetAttr(summary.ptr(), names.weight, weight.ptr()) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

// self.health_summary[key] += child.health_summary[key] for the nine keys.
int add_health_summary(PyObject *self, PyObject *child) {
    object mine = own(get(self, names.health_summary));
    if (!mine.is_valid()) return -1;
    object theirs = own(get(child, names.health_summary));
    if (!theirs.is_valid()) return -1;
    for (PyObject *key : state.nodes.health_keys) {
        object v = own(counter_getitem(theirs.ptr(), key));
        if (!v.is_valid() || counter_add(mine.ptr(), key, v.ptr()) < 0) return -1;
    }
    return 0;
}

// self.health_result = child's when None, else += child's.
int combine_health(PyObject *self, PyObject *child_hr) {
    object hr = own(get(self, names.health_result));
    if (!hr.is_valid()) return -1;
    if (hr.ptr() == Py_None) return set(self, names.health_result, child_hr);
    object sum = own(result_iadd(hr.ptr(), child_hr));
    if (!sum.is_valid()) return -1;
    return set(self, names.health_result, sum.ptr());
}

// The end of the campaign's and the task's roll-up of one child: its health
// result combined in and its nine health counts added, when it has one.
int add_health_of(PyObject *self, PyObject *child) {
    object hr = own(get(child, names.health_result));
    if (!hr.is_valid()) return -1;
    if (hr.ptr() == Py_None) return 0;
    if (combine_health(self, hr.ptr()) < 0) return -1;
    return add_health_summary(self, child);
}

// target[key] += count for every pair of counter.items().
int add_counter_items(PyObject *target, PyObject *counter) {
    return for_each_item(counter, [&](PyObject *k, PyObject *v) { return counter_add(target, k, v); });
}

int reset_counters(PyObject *self) {
    for (PyObject *n : {names.summary, names.pluginsummary, names.health_summary})
        if (set_new_counter(self, n) < 0) return -1;
    return 0;
}

PyObject *campaign_roll_up(PyObject *self, PyObject *) {
    if (reset_counters(self) < 0) return nullptr;
    object tasks = own(get(self, names.tasks));
    if (!tasks.is_valid()) return nullptr;
    int rc = for_each(tasks.ptr(), [&](PyObject *node) -> int {
        object target = own(get(self, names.summary));
        if (!target.is_valid()) return -1;
        object t = own(nget_or_none(node, names.type));
        if (!t.is_valid()) return -1;
        int standalone = 0;
        if (PyUnicode_Check(t.ptr())) {
            object low = own(call_method0(t.ptr(), names.lower));
            if (!low.is_valid()) return -1;
            standalone = PyObject_RichCompareBool(low.ptr(), names.standalone, Py_EQ);
            if (standalone < 0) return -1;
        }
        int plugin = is_instance_of(node, names.g_Plugin);
        if (plugin < 0) return -1;
        if (plugin && !standalone) {
            target = own(get(self, names.pluginsummary));
            if (!target.is_valid()) return -1;
        }
        object summary = own(get(node, names.summary));
        if (!summary.is_valid() || add_counter_items(target.ptr(), summary.ptr()) < 0) return -1;
        return add_health_of(self, node);
    });
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *campaign_add_plugin(PyObject *self, PyObject *args, PyObject *kwargs) {
    return add_child(self, args, kwargs, names.g_Plugin, names.tasks, "add_plugin");
}

PyObject *campaign_add_task(PyObject *self, PyObject *args, PyObject *kwargs) {
    return add_child(self, args, kwargs, names.g_Task, names.tasks, "add_task");
}

// ---------------------------------------------------------------------------
// Task

int task_init(PyObject *self, PyObject *args, PyObject *kwds) {
    if (sub_init_prologue(self, args, kwds, "Task.__init__") < 0) return -1;
    if (set(self, names.logfile, Py_None) < 0) return -1;
    if (set_new_counter(self, names.summary) < 0) return -1;
    if (set_new_counter(self, names.pluginsummary) < 0) return -1;
    if (set(self, names.health_result, Py_None) < 0) return -1;
    if (set_new_counter(self, names.health_summary) < 0) return -1;
    object sections = own(PyList_New(0));
    if (!sections.is_valid() || set(self, names.sections, sections.ptr()) < 0) return -1;
    return 0;
}

PyObject *task_result_get(PyObject *self, void *) {
    PyObject *r;
    int found = nlookup(self, names._result, &r);
    if (found < 0) return nullptr;
    if (found) return r;
    object sections = own(get(self, names.sections));
    if (!sections.is_valid()) return nullptr;
    return sum_results(sections.ptr(), rollup_not_excluded);
}

int task_result_set(PyObject *self, PyObject *value, void *) {
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "property 'result' of '%.100s' object has no deleter",
                     type_name(Py_TYPE(self)));
        return -1;
    }
    return set(self, names._result, value);
}

PyObject *task_stop(PyObject *self, PyObject *args, PyObject *kwargs) {
    object r = own(base_stop(self, args, kwargs));
    if (!r.is_valid()) return nullptr;
    object lf = own(get(self, names.logfile));
    if (!lf.is_valid()) return nullptr;
    int truth = PyObject_IsTrue(lf.ptr());
    if (truth < 0) return nullptr;
    if (truth) {
        object base = own(os_path_call(names.basename, lf.ptr()));
        if (!base.is_valid() || set(self, names.logfile, base.ptr()) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *task_roll_up(PyObject *self, PyObject *) {
    if (reset_counters(self) < 0) return nullptr;
    object sections = own(get(self, names.sections));
    if (!sections.is_valid()) return nullptr;
    int rc = for_each(sections.ptr(), [&](PyObject *child) -> int {
        object rr = own(get(child, names.result_rollup));
        if (!rr.is_valid()) return -1;
        if (rr.ptr() == Py_False) return 0;
        int plugin = is_instance_of(child, names.g_Plugin);
        if (plugin < 0) return -1;
        if (plugin) {
            object ps = own(get(self, names.pluginsummary));
            if (!ps.is_valid()) return -1;
            object summary = own(get(child, names.summary));
            if (!summary.is_valid()) return -1;
            if (summary.ptr() != Py_None) return add_counter_items(ps.ptr(), summary.ptr());
            object res = own(get(child, names.result));
            if (!res.is_valid()) return -1;
            object key = own(lower_name(res.ptr()));
            if (!key.is_valid()) return -1;
            return counter_add(ps.ptr(), key.ptr(), state.nodes.one);
        }
        object res = own(get(child, names.result));
        if (!res.is_valid()) return -1;
        if (res.ptr() != Py_None) {
            object s = own(get(self, names.summary));
            if (!s.is_valid()) return -1;
            object key = own(lower_name(res.ptr()));
            if (!key.is_valid() || counter_add(s.ptr(), key.ptr(), state.nodes.one) < 0) return -1;
        }
        return add_health_of(self, child);
    });
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *task_add_plugin(PyObject *self, PyObject *args, PyObject *kwargs) {
    return add_child(self, args, kwargs, names.g_Plugin, names.sections, "add_plugin");
}

PyObject *task_add_section(PyObject *self, PyObject *args, PyObject *kwargs) {
    return add_child(self, args, kwargs, names.g_Section, names.sections, "add_section");
}

// ---------------------------------------------------------------------------
// Plugin

int plugin_init(PyObject *self, PyObject *args, PyObject *kwds) {
    if (sub_init_prologue(self, args, kwds, "Plugin.__init__") < 0) return -1;
    object sections = own(PyList_New(0));
    if (!sections.is_valid() || set(self, names.sections, sections.ptr()) < 0) return -1;
    if (set(self, names.result, Py_None) < 0) return -1;
    if (set(self, names.summary, Py_None) < 0) return -1;
    if (set(self, names.health_result, Py_None) < 0) return -1;
    if (set_new_counter(self, names.health_summary) < 0) return -1;
    object logs = own(PyDict_New());
    if (!logs.is_valid() || set(self, names.logs, logs.ptr()) < 0) return -1;
    return 0;
}

// getattr(self, "logfile", None) is true
int has_true_logfile(PyObject *self, object *out) {
    object lf = own(nget_or_none(self, names.logfile));
    if (!lf.is_valid()) return -1;
    int truth = PyObject_IsTrue(lf.ptr());
    if (truth < 0) return -1;
    *out = lf;
    return truth;
}

PyObject *plugin_start(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (reject_positional(args, "start") < 0) return nullptr;
    object r = own(base_start_impl(self, kwargs));
    if (!r.is_valid()) return nullptr;
    object parent = own(get(self, names._parent));
    if (!parent.is_valid()) return nullptr;
    int is_campaign = is_instance_of(parent.ptr(), names.g_Campaign);
    if (is_campaign < 0) return nullptr;
    if (is_campaign && set_new_counter(self, names.summary) < 0) return nullptr;
    object lf;
    int has = has_true_logfile(self, &lf);
    if (has < 0) return nullptr;
    if (has) {
        parent = own(get(self, names._parent));
        if (!parent.is_valid()) return nullptr;
        int is_task = is_instance_of(parent.ptr(), names.g_Task);
        if (is_task < 0) return nullptr;
        if (is_task && start_logs(self, lf.ptr()) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *plugin_stop(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (reject_positional(args, "stop") < 0) return nullptr;
    object kw = own(copy_kwargs(kwargs));
    if (!kw.is_valid()) return nullptr;
    object newlog = own(pop_kw(kw.ptr(), names.logfile, Py_None));
    if (!newlog.is_valid()) return nullptr;
    int explicit_result = PyDict_Contains(kw.ptr(), names.result);
    if (explicit_result < 0) return nullptr;
    object r = own(base_stop_impl(self, kw.ptr()));
    if (!r.is_valid()) return nullptr;

    object sections = own(get(self, names.sections));
    if (!sections.is_valid()) return nullptr;
    int nonempty = PyObject_IsTrue(sections.ptr());
    if (nonempty < 0) return nullptr;
    if (nonempty && !explicit_result) {
        int any_false = 0;
        if (for_each(sections.ptr(), [&](PyObject *c) -> int {
                object rr = own(get(c, names.result_rollup));
                if (!rr.is_valid()) return -1;
                if (rr.ptr() == Py_False) {
                    any_false = 1;
                    return 1;
                }
                return 0;
            }) < 0)
            return nullptr;
        if (any_false) {
            object total = own(sum_results(sections.ptr(), rollup_not_false));
            if (!total.is_valid() || set(self, names.result, total.ptr()) < 0) return nullptr;
        }
    }

    object lf;
    int has = has_true_logfile(self, &lf);
    if (has < 0) return nullptr;
    if (has) {
        int newtrue = PyObject_IsTrue(newlog.ptr());
        if (newtrue < 0) return nullptr;
        int differs = 0;
        if (newtrue) {
            differs = PyObject_RichCompareBool(newlog.ptr(), lf.ptr(), Py_NE);
            if (differs < 0) return nullptr;
        }
        object logs = own(get(self, names.logs));
        if (!logs.is_valid()) return nullptr;
        int logs_set = PyObject_IsTrue(logs.ptr());
        if (logs_set < 0) return nullptr;
        if (newtrue && differs) {
            object base = own(os_path_call(names.basename, newlog.ptr()));
            if (!base.is_valid()) return nullptr;
            if (logs_set) {
                object fresh = own(PyDict_New());
                if (!fresh.is_valid()) return nullptr;
                object zero_begin = own(PyLong_FromLong(0));
                object minus_one = own(PyLong_FromLong(-1));
                if (!zero_begin.is_valid() || !minus_one.is_valid()) return nullptr;
                if (PyDict_SetItem(fresh.ptr(), names.file, base.ptr()) < 0 ||
                    PyDict_SetItem(fresh.ptr(), names.begin, zero_begin.ptr()) < 0 ||
                    PyDict_SetItem(fresh.ptr(), names.size, minus_one.ptr()) < 0 ||
                    set(self, names.logs, fresh.ptr()) < 0)
                    return nullptr;
            }
            if (set(self, names.logfile, base.ptr()) < 0) return nullptr;
        } else {
            if (logs_set) {
                object cur = own(get(self, names.logfile));
                if (!cur.is_valid() || measure_size(logs.ptr(), cur.ptr()) < 0) return nullptr;
            }
            object cur = own(get(self, names.logfile));
            if (!cur.is_valid()) return nullptr;
            object base = own(os_path_call(names.basename, cur.ptr()));
            if (!base.is_valid() || set(self, names.logfile, base.ptr()) < 0) return nullptr;
        }
    }

    object res = own(get(self, names.result));
    if (!res.is_valid()) return nullptr;
    if (res.ptr() == Py_None) {
        PyObject *passed = module_global(names.g_Passed);
        if (!passed || set(self, names.result, passed) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *plugin_roll_up(PyObject *self, PyObject *) {
    object sections = own(get(self, names.sections));
    if (!sections.is_valid()) return nullptr;
    int nonempty = PyObject_IsTrue(sections.ptr());
    if (nonempty < 0) return nullptr;
    if (nonempty && set_new_counter(self, names.summary) < 0) return nullptr;
    object results = own(PyList_New(0));
    if (!results.is_valid()) return nullptr;
    if (for_each(sections.ptr(), [&](PyObject *c) -> int {
            object r = own(get(c, names.result));
            if (!r.is_valid()) return -1;
            if (r.ptr() == Py_None) return 0;
            int keep = rollup_not_false(c);
            if (keep <= 0) return keep;
            return PyList_Append(results.ptr(), r.ptr());
        }) < 0)
        return nullptr;
    if (PyList_GET_SIZE(results.ptr()) > 0) {
        object summary = own(get(self, names.summary));
        if (!summary.is_valid()) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.ptr()); i++) {
            object key = own(lower_name(PyList_GET_ITEM(results.ptr(), i)));
            if (!key.is_valid() || counter_add(summary.ptr(), key.ptr(), state.nodes.one) < 0) return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject *plugin_add_section(PyObject *self, PyObject *args, PyObject *kwargs) {
    return add_child(self, args, kwargs, names.g_Section, names.sections, "add_section");
}

// ---------------------------------------------------------------------------
// Section

int section_init(PyObject *self, PyObject *args, PyObject *kwds) {
    if (sub_init_prologue(self, args, kwds, "Section.__init__") < 0) return -1;
    if (set(self, names.result, Py_None) < 0) return -1;
    if (set(self, names.health_result, Py_None) < 0) return -1;
    if (set_new_counter(self, names.health_summary) < 0) return -1;
    if (set_empty_list(self, names.sections) < 0) return -1;
    if (set(self, names.logfile, Py_None) < 0) return -1;
    object logs = own(PyDict_New());
    if (!logs.is_valid() || set(self, names.logs, logs.ptr()) < 0) return -1;
    return 0;
}

PyObject *section_start(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (reject_positional(args, "start") < 0) return nullptr;
    object kw = own(copy_kwargs(kwargs));
    if (!kw.is_valid()) return nullptr;
    object lf = own(pop_kw(kw.ptr(), names.logfile, Py_None));
    if (!lf.is_valid() || set(self, names.logfile, lf.ptr()) < 0) return nullptr;
    object r = own(base_start_impl(self, kw.ptr()));
    if (!r.is_valid()) return nullptr;
    object cur = own(get(self, names.logfile));
    if (!cur.is_valid()) return nullptr;
    int truth = PyObject_IsTrue(cur.ptr());
    if (truth < 0) return nullptr;
    if (truth && start_logs(self, cur.ptr()) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *section_stop(PyObject *self, PyObject *args, PyObject *kwargs) {
    object r = own(base_stop(self, args, kwargs));
    if (!r.is_valid()) return nullptr;
    object lf = own(get(self, names.logfile));
    if (!lf.is_valid()) return nullptr;
    int truth = PyObject_IsTrue(lf.ptr());
    if (truth < 0) return nullptr;
    if (truth) {
        object logs = own(get(self, names.logs));
        if (!logs.is_valid()) return nullptr;
        int logs_set = PyObject_IsTrue(logs.ptr());
        if (logs_set < 0) return nullptr;
        if (logs_set) {
            object cur = own(get(self, names.logfile));
            if (!cur.is_valid() || measure_size(logs.ptr(), cur.ptr()) < 0) return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject *section_add_section(PyObject *self, PyObject *args, PyObject *kwargs) {
    return add_child(self, args, kwargs, names.g_Section, names.sections, "add_section");
}

PyObject *section_to_report_data(PyObject *self, PyObject *) {
    object d = own(base_to_report_data_impl(self));
    if (!d.is_valid()) return nullptr;
    object rr = own(get(self, names.result_rollup));
    if (!rr.is_valid()) return nullptr;
    if (rr.ptr() == Py_False && PyObject_SetItem(d.ptr(), names.ignore, Py_True) < 0) return nullptr;
    return d.release().ptr();
}

}  // namespace

guard::Outcome report_items(PyObject *node, ReportSink sink, void *ctx, bool &ran) {
    int k = method_kind(node, names.to_report_data);
    if (k < 0) return guard::Outcome::declined();
    // method_kind looked the name up among the instance's own attributes,
    // whose keys' comparisons may run code unless they are all texts.
    if (N(node)->dict && PyDict_GET_SIZE(N(node)->dict) && !text_keys_only(N(node)->dict)) code_runs(ran);
    if (report_entries(node, [&](PyObject *key, PyObject *v) { return sink(ctx, key, v); }, ran) < 0) return guard::Outcome::error();
    if (k == 4) {
        // The sink may have run code: the attribute is read as the generic
        // to_report_data reads it, the slot while the class is as recorded.
        if (pristine_kind(node) < 0) code_runs(ran);
        object rr = own(get(node, names.result_rollup));
        if (!rr.is_valid()) return guard::Outcome::error();
        if (rr.ptr() == Py_False && sink(ctx, names.ignore, Py_True) < 0) return guard::Outcome::error();
    }
    return guard::Outcome::done();
}

namespace {

// ---------------------------------------------------------------------------
// Type construction

#define KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// The operations a listener hears of, called from Python: the event is told
// once the whole operation succeeded (inner calls, such as a task's stop
// calling the base stop, are not wrapped). A: how the argument the listener
// gets is found.
enum class Arg { Keywords, Detail, None };

template <PyObject *(*F)(PyObject *, PyObject *, PyObject *), NodeEvent E, Arg A = Arg::Keywords>
PyObject *heard(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *r = F(self, args, kwargs);
    if (r && N(self)->listener) {
        PyObject *arg = nullptr;
        if (A == Arg::Keywords) {
            arg = kwargs;
        } else if (A == Arg::Detail) {
            // add_detail took exactly one argument, by position or keyword.
            if (args && PyTuple_GET_SIZE(args) == 1)
                arg = PyTuple_GET_ITEM(args, 0);
            else if (kwargs && PyDict_GET_SIZE(kwargs) == 1)
                arg = PyDict_GetItemWithError(kwargs, names.detail);
        }
        if (N(self)->listener->changed(self, E, arg) < 0) Py_CLEAR(r);
    }
    return r;
}

PyObject *heard_update(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *r = base_update(self, args, nargs, kwnames);
    // update took exactly one argument, data, by position or keyword.
    if (r && N(self)->listener &&
        N(self)->listener->changed(self, NodeEvent::Updated, args[0]) < 0)
        Py_CLEAR(r);
    return r;
}

PyMethodDef base_methods[] = {
    {"start", KW((heard<base_start, NodeEvent::Started>)), METH_VARARGS | METH_KEYWORDS, docs::kStart},
    {"stop", KW((heard<base_stop, NodeEvent::Stopped>)), METH_VARARGS | METH_KEYWORDS, docs::kStop},
    {"update", KW(heard_update), METH_FASTCALL | METH_KEYWORDS, docs::kUpdate},
    {"update_extra", KW((heard<base_update_extra, NodeEvent::Updated, Arg::None>)), METH_VARARGS | METH_KEYWORDS, docs::kUpdateExtra},
    {"add_detail", KW((heard<base_add_detail, NodeEvent::Detail, Arg::Detail>)), METH_VARARGS | METH_KEYWORDS, docs::kAddDetail},
    {"roll_up", base_roll_up, METH_NOARGS, docs::kRollUp},
    {"dump_json", base_dump_json, METH_NOARGS, docs::kDumpJson},
    {"dump_yaml", base_dump_yaml, METH_NOARGS, docs::kDumpYaml},
    {"to_report_data", base_to_report_data, METH_NOARGS, docs::kToReportData},
    {"to_dict", base_to_dict, METH_NOARGS, docs::kToDict},
    {"to_yaml", KW(base_to_yaml), METH_VARARGS | METH_KEYWORDS | METH_CLASS, docs::kToYaml},
    {"__getstate__", node_getstate, METH_NOARGS, docs::kGetState},
    {"__setstate__", node_setstate, METH_O, docs::kSetState},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef campaign_methods[] = {
    {"stop", KW((heard<campaign_stop, NodeEvent::Stopped>)), METH_VARARGS | METH_KEYWORDS, docs::kCampaignStop},
    {"roll_up", campaign_roll_up, METH_NOARGS, docs::kCampaignRollUp},
    {"add_plugin", KW(campaign_add_plugin), METH_VARARGS | METH_KEYWORDS, docs::kCampaignAddPlugin},
    {"add_task", KW(campaign_add_task), METH_VARARGS | METH_KEYWORDS, docs::kCampaignAddTask},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef task_methods[] = {
    {"stop", KW((heard<task_stop, NodeEvent::Stopped>)), METH_VARARGS | METH_KEYWORDS, docs::kTaskStop},
    {"roll_up", task_roll_up, METH_NOARGS, docs::kTaskRollUp},
    {"add_plugin", KW(task_add_plugin), METH_VARARGS | METH_KEYWORDS, docs::kAddPluginHere},
    {"add_section", KW(task_add_section), METH_VARARGS | METH_KEYWORDS, docs::kTaskAddSection},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef plugin_methods[] = {
    {"start", KW((heard<plugin_start, NodeEvent::Started>)), METH_VARARGS | METH_KEYWORDS, docs::kLoggedStart},
    {"stop", KW((heard<plugin_stop, NodeEvent::Stopped>)), METH_VARARGS | METH_KEYWORDS, docs::kPluginStop},
    {"roll_up", plugin_roll_up, METH_NOARGS, docs::kPluginRollUp},
    {"add_section", KW(plugin_add_section), METH_VARARGS | METH_KEYWORDS, docs::kAddSectionHere},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef section_methods[] = {
    {"start", KW((heard<section_start, NodeEvent::Started>)), METH_VARARGS | METH_KEYWORDS, docs::kLoggedStart},
    {"stop", KW((heard<section_stop, NodeEvent::Stopped>)), METH_VARARGS | METH_KEYWORDS, docs::kSectionStop},
    {"add_section", KW(section_add_section), METH_VARARGS | METH_KEYWORDS, docs::kAddSectionHere},
    {"to_report_data", section_to_report_data, METH_NOARGS, docs::kSectionToReportData},
    {nullptr, nullptr, 0, nullptr}};

SlotDef base_slot_defs[] = {
    {"type", kType},         {"id", kId},
    {"seq_num", kSeqNum},    {"_parent", kParent},
    {"name", kName},         {"starttime", kStarttime},
    {"stoptime", kStoptime}, {"runtime", kRuntime},
    {"result_rollup", kResultRollup}, {"details", kDetails},
    {"extra", kExtra},       {nullptr, 0}};

SlotDef campaign_slot_defs[] = {
    {"summary", kCSummary},
    {"pluginsummary", kCPluginsummary},
    {"health_result", kCHealthResult},
    {"health_summary", kCHealthSummary},
    {"totaltasks", kCTotaltasks},
    {"tasks", kCTasks},
    {"job_type", kCJobType},
    {"suite_name", kCSuiteName},
    {"cli", kCCli},
    {"jobfile", kCJobfile},
    {"jobfile_hash", kCJobfileHash},
    {"xref", kCXref},
    {"kivrapath", kCKivrapath},
    {"kivraversion", kCKivraversion},
    {"host", kCHost},
    {"submitter", kCSubmitter},
    {"user", kCUser},
    {"archivefile", kCArchivefile},
    {"source_id", kCSourceId},
    {nullptr, 0}};

SlotDef task_slot_defs[] = {
    {"logfile", kTLogfile},
    {"summary", kTSummary},
    {"pluginsummary", kTPluginsummary},
    {"health_result", kTHealthResult},
    {"health_summary", kTHealthSummary},
    {"sections", kTSections},
    {"_result", kTResult},
    {"script_type", kTScriptType},
    {"description", kTDescription},
    {"testscript", kTTestscript},
    {"testscript_hash", kTTestscriptHash},
    {"datafile", kTDatafile},
    {"datafile_hash", kTDatafileHash},
    {"xref", kTXref},
    {"parameters", kTParameters},
    {nullptr, 0}};

SlotDef plugin_slot_defs[] = {
    {"sections", kPSections},
    {"result", kPResult},
    {"summary", kPSummary},
    {"health_result", kPHealthResult},
    {"health_summary", kPHealthSummary},
    {"logs", kPLogs},
    {"logfile", kPLogfile},
    {"description", kPDescription},
    {nullptr, 0}};

SlotDef section_slot_defs[] = {
    {"result", kSResult},
    {"health_result", kSHealthResult},
    {"health_summary", kSHealthSummary},
    {"sections", kSSections},
    {"logfile", kSLogfile},
    {"logs", kSLogs},
    {"vesk_uid", kSVeskUid},
    {"testcase_type", kSTestcaseType},
    {"testcase_signature", kSTestcaseSignature},
    {"data_hash", kSDataHash},
    {"description", kSDescription},
    {"xref", kSXref},
    {"parameters", kSParameters},
    {nullptr, 0}};

// Getset tables are built at init from the slot definitions plus the computed
// attributes of each class; they must outlive the types.
struct GetSetTable {
    PyGetSetDef defs[40];
};
GetSetTable base_gs, campaign_gs, task_gs, plugin_gs, section_gs;

void fill_getsets(GetSetTable &t, SlotDef *slots, std::initializer_list<PyGetSetDef> computed) {
    int i = 0;
    for (const PyGetSetDef &c : computed) t.defs[i++] = c;
    for (SlotDef *s = slots; s->name; s++)
        t.defs[i++] = PyGetSetDef{s->name, slot_get, slot_set, docs::attribute(s->name), s};
    t.defs[i] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
}

#if PY_VERSION_HEX < 0x030C0000
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

PyMemberDef node_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NodeObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(NodeObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject *make_type(PyObject *module, const char *name, PyTypeObject *base, Py_ssize_t nslots,
                        initproc init, PyMethodDef *methods, GetSetTable &gs, const char *doc) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char *>(doc)},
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
        if (!bases.is_valid()) return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(
        PyType_FromModuleAndSpec(module, &type_spec, base ? bases.ptr() : nullptr));
}

int set_arg_order(PyTypeObject *tp, std::initializer_list<const char *> order) {
    object lst = own(PyList_New(0));
    if (!lst.is_valid()) return -1;
    for (const char *n : order) {
        object s = own(PyUnicode_InternFromString(n));
        if (!s.is_valid() || PyList_Append(lst.ptr(), s.ptr()) < 0) return -1;
    }
    return PyObject_SetAttr(reinterpret_cast<PyObject *>(tp), names._ARG_ORDER, lst.ptr());
}

int add_type(PyObject *module, const char *name, PyTypeObject *tp) {
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject *>(tp));
}

}  // namespace

int init_nodes(PyObject *module) {
    const char *hk[] = {"passed", "passx",   "failed", "errored",     "aborted",
                        "blocked", "skipped", "total",  "success_rate"};
    for (int i = 0; i < 9; i++) {
        state.nodes.health_keys[i] = PyUnicode_InternFromString(hk[i]);
        if (!state.nodes.health_keys[i]) return -1;
    }
    if (init_attrs_type() < 0) return -1;
    state.nodes.list_extend_kwnames = PyTuple_Pack(1, names.list_extend);
    state.nodes.zero = PyLong_FromLong(0);
    state.nodes.one = PyLong_FromLong(1);
    if (!state.nodes.list_extend_kwnames || !state.nodes.zero || !state.nodes.one) return -1;

    fill_getsets(base_gs, base_slot_defs,
                 {PyGetSetDef{"fullid", node_fullid, readonly_set, docs::attribute("fullid"), const_cast<char *>("fullid")},
                  PyGetSetDef{"idlist", node_idlist, readonly_set, docs::attribute("idlist"), const_cast<char *>("idlist")},
                  PyGetSetDef{"__dict__", node_get_dict, node_set_dict, docs::kNodeDict, nullptr}});
    fill_getsets(campaign_gs, campaign_slot_defs,
                 {PyGetSetDef{"testscripts", campaign_testscripts, readonly_set, docs::attribute("testscripts"),
                              const_cast<char *>("testscripts")},
                  PyGetSetDef{"result", campaign_result, readonly_set, docs::attribute("result"), const_cast<char *>("result")}});
    fill_getsets(task_gs, task_slot_defs,
                 {PyGetSetDef{"result", task_result_get, task_result_set, docs::attribute("result"), nullptr}});
    fill_getsets(plugin_gs, plugin_slot_defs, {});
    fill_getsets(section_gs, section_slot_defs, {});

    ReportObjectBase_Type = make_type(module, "kivra.reporter.campaign.ReportObjectBase", nullptr,
                                      kBaseSlots, base_init, base_methods, base_gs, docs::kReportObjectBase);
    if (!ReportObjectBase_Type) return -1;
    if (set_arg_order(ReportObjectBase_Type, {"type", "id", "fullid", "idlist", "name", "starttime",
                                              "stoptime", "runtime", "details", "extra"}) < 0 ||
        add_type(module, "ReportObjectBase", ReportObjectBase_Type) < 0)
        return -1;

    Campaign_Type = make_type(module, "kivra.reporter.campaign.Campaign", ReportObjectBase_Type,
                              kCampaignSlots, campaign_init, campaign_methods, campaign_gs, docs::kCampaign);
    if (!Campaign_Type) return -1;
    if (set_arg_order(Campaign_Type,
                      {"job_type", "suite_name", "type", "id", "fullid", "idlist", "name", "starttime",
                       "stoptime", "runtime", "cli", "jobfile", "jobfile_hash", "xref", "kivrapath",
                       "kivraversion", "host", "submitter", "user", "archivefile", "summary",
                       "pluginsummary", "result", "details", "extra", "totaltasks", "tasks",
                       "health_result", "health_summary", "source_id"}) < 0 ||
        add_type(module, "Campaign", Campaign_Type) < 0)
        return -1;

    Task_Type = make_type(module, "kivra.reporter.campaign.Task", ReportObjectBase_Type, kTaskSlots,
                          task_init, task_methods, task_gs, docs::kTask);
    if (!Task_Type) return -1;
    if (set_arg_order(Task_Type,
                      {"type", "id", "fullid", "idlist", "name", "script_type", "starttime", "stoptime",
                       "runtime", "description", "logfile", "testscript", "testscript_hash", "datafile",
                       "datafile_hash", "xref", "parameters", "summary", "pluginsummary", "result",
                       "details", "extra", "sections", "health_result", "health_summary"}) < 0 ||
        add_type(module, "Task", Task_Type) < 0)
        return -1;

    Plugin_Type = make_type(module, "kivra.reporter.campaign.Plugin", ReportObjectBase_Type,
                            kPluginSlots, plugin_init, plugin_methods, plugin_gs, docs::kPlugin);
    if (!Plugin_Type) return -1;
    if (set_arg_order(Plugin_Type, {"type", "id", "fullid", "idlist", "name", "starttime", "stoptime",
                                    "runtime", "description", "logfile", "logs", "summary", "result",
                                    "details", "extra", "sections", "health_result"}) < 0 ||
        add_type(module, "Plugin", Plugin_Type) < 0)
        return -1;

    Section_Type = make_type(module, "kivra.reporter.campaign.Section", ReportObjectBase_Type,
                             kSectionSlots, section_init, section_methods, section_gs, docs::kSection);
    if (!Section_Type) return -1;
    if (set_arg_order(Section_Type,
                      {"type", "id", "fullid", "idlist", "vesk_uid", "name", "testcase_type",
                       "testcase_signature", "data_hash", "starttime", "stoptime", "runtime",
                       "description", "xref", "logs", "parameters", "result", "details", "extra",
                       "sections", "health_result", "health_summary"}) < 0 ||
        add_type(module, "Section", Section_Type) < 0)
        return -1;

    SlotDef *own_defs[5] = {nullptr, campaign_slot_defs, task_slot_defs, plugin_slot_defs,
                            section_slot_defs};
    for (int k = 0; k < 5; k++) {
        int n = 0;
        for (SlotDef *d : {base_slot_defs, own_defs[k]}) {
            for (; d && d->name; d++) {
                PyObject *interned = PyUnicode_InternFromString(d->name);
                if (!interned) return -1;
                state.nodes.kind_slots[k][n++] = SlotName{interned, d->index};
            }
        }
        state.nodes.kind_nslots[k] = n;
        fill_slot_table(k);
    }
    state.nodes.ignore = Py_XNewRef(module_global(names.g_VALUE_IGNORE));
    if (!state.nodes.ignore || !PyList_CheckExact(state.nodes.ignore) || PyList_GET_SIZE(state.nodes.ignore) != 3) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "VALUE_IGNORE is not as bound at import");
        return -1;
    }
    if (PyList_GET_ITEM(state.nodes.ignore, 0) != Py_None || !PyList_CheckExact(PyList_GET_ITEM(state.nodes.ignore, 1)) ||
        !PyDict_CheckExact(PyList_GET_ITEM(state.nodes.ignore, 2))) {
        PyErr_SetString(PyExc_SystemError, "VALUE_IGNORE is not as bound at import");
        return -1;
    }
    for (PyObject *table : {state.nodes.ignore, PyList_GET_ITEM(state.nodes.ignore, 1), PyList_GET_ITEM(state.nodes.ignore, 2)})
        if (!state.nodes.ignore_guards.add_contents(table)) return -1;
    state.nodes.recursive_update = Py_XNewRef(module_global(names.g_recursive_update));
    if (!state.nodes.recursive_update) return -1;
    state.nodes.empty_dict = PyDict_New();
    if (!state.nodes.empty_dict) return -1;
    // Last: the classes as they are now, with everything set on them above.
    for (int k = 0; k < kNodeKinds; k++)
        if (!state.nodes.classes[k].record(kind_type(k))) return -1;
    for (const guard::Routes *r : {&state.nodes.class_route, &state.nodes.ignore_route,
                                   &state.nodes.order_route, &state.nodes.merge_route})
        state.routes.push_back(r);
    return 0;
}

}  // namespace kivra::campaign
