// ReportObjectBase: the operations every node has (construction, start,
// stop, update, update_extra, add_detail, roll_up, to_dict, the document
// writers' entry points) and its table of attributes and methods.
#include <initializer_list>

#include "campaign/docs.h"
#include "campaign/nodes/internal.h"
#include "common/recursion.h"

namespace kivra::campaign::nodes {

namespace {

// ---------------------------------------------------------------------------
// Operations called through the instance. For a pristine node the native
// function is what the lookup would find, so it is called directly.

PyObject *base_update_impl(PyObject *self, PyObject *data);
// Declared ahead because the dispatch helpers just below call these, while base_update_impl and
// base_roll_up call back into the helpers.
PyObject *base_update_extra_impl(PyObject *self, PyObject *data, PyObject *list_extend);
PyObject *base_roll_up(PyObject *self, PyObject *);

// A non-negative method_kind means the native update applies. It is the same function for every
// node kind, so the kind itself doesn't matter here. The direct call goes to base_update_impl and
// so bypasses heard_update and its listener events.
PyObject *call_update(PyObject *self, PyObject *data) {
    if (method_kind(self, names.update) >= 0)
        return base_update_impl(self, data);
    return call_method1(self, names.update, data);
}

// The native route passes list_extend as True, which is also the default in base_update_extra, so
// both routes behave alike for a caller that gives data alone.
PyObject *call_update_extra(PyObject *self, PyObject *data) {
    if (method_kind(self, names.update_extra) >= 0)
        return base_update_extra_impl(self, data, Py_True);
    return call_method1(self, names.update_extra, data);
}

// Unlike update, roll_up has different native bodies per kind, so the number picks one: 0 and 4
// share the base version, while 1, 2 and 3 have their own. A new kind with its own roll_up needs a
// case here, or it drops to the lookup by name.
PyObject *call_roll_up(PyObject *self) {
    switch (method_kind(self, names.roll_up)) {
        case 0:
        case 4:
            return base_roll_up(self, nullptr);
        case 1:
            return campaign_roll_up(self, nullptr);
        case 2:
            return task_roll_up(self, nullptr);
        case 3:
            return plugin_roll_up(self, nullptr);
        // A negative kind lands here, and so does any kind without a case: the instance's own
        // roll_up is found and called by name.
        default:
            return call_method0(self, names.roll_up);
    }
}

// ---------------------------------------------------------------------------
// Construction

// The constructor's arguments that ReportObjectBase's first values take.
struct Arguments {
    // Borrowed pointers: whoever fills the struct must keep the objects alive until first_values
    // has returned.
    PyObject *type, *id, *seq_num, *parent;
};

// The first value of one attribute, as a new reference.
PyObject *first_value(First first, const Arguments *args) {
    // This test relies on the order of the enum: kType and whatever follows it may read args, and
    // what comes before must not. A new value that reads args has to be placed after kType,
    // otherwise a null args is dereferenced below.
    if (first >= First::kType && !args) {
        PyErr_SetString(PyExc_SystemError, "a node attribute's first value needs the arguments");
        return nullptr;
    }
    switch (first) {
        case First::kNone:
            return Py_NewRef(Py_None);
        case First::kCounter:
            return new_counter();
        case First::kList:
            return PyList_New(0);
        case First::kDict:
            return PyDict_New();
        case First::kZero:
            return PyLong_FromLong(0);
        case First::kType:
            return Py_NewRef(args->type);
        case First::kId:
            return Py_NewRef(args->id);
        case First::kSeqNum:
            return Py_NewRef(args->seq_num);
        case First::kParent:
            return Py_NewRef(args->parent);
        default:
            break;  // kUnset and kLazyList make no value
    }
    PyErr_SetString(PyExc_SystemError, "a node attribute has no first value");
    return nullptr;
}

// The attributes of one table, in its order, through the instance (a
// subclass's property sees each assignment as the plain class makes it).
int first_values(PyObject *self, const NodeClass &c, const Arguments *args) {
    // Slots are found in two steps, first by the class's kind and then by the attribute's index,
    // so the table's C string name serves only to mark the end of the list.
    const SlotName *slots = state.nodes.kind_slots[static_cast<int>(c.kind)];
    for (const AttrDef *a = c.attrs; a->name; a++) {
        PyObject *name = slots[a->index].name;  // interned, as the names of state.h
        // An unset attribute gets no assignment at all, so a subclass's property for it isn't
        // called either.
        if (a->first == First::kUnset)
            continue;
        // set_empty_list handles both the value and its storing, which is why first_value has no
        // case for kLazyList.
        if (a->first == First::kLazyList) {
            if (set_empty_list(self, name) < 0)
                return -1;
            continue;
        }
        // Attributes assigned before a failure stay assigned; the error return leaves the node
        // partly filled in.
        object value = own(first_value(a->first, args));
        if (!value.is_valid() || set(self, name, value.ptr()) < 0)
            return -1;
    }
    return 0;
}

// Sets the base attributes and then attaches the parent's listener. A null, None or otherwise
// false type is replaced by the name of the instance's class, so a subclass Foo built without a
// type gets "Foo". A null parent is stored as None.
int base_init_impl(PyObject *self, PyObject *id, PyObject *seq_num, PyObject *parent,
                   PyObject *type) {
    object type_value;
    // The truth test can run Python code and fail, hence the separate check for a negative result.
    int t = type ? PyObject_IsTrue(type) : 0;
    if (t < 0)
        return -1;
    if (t) {
        type_value = ref(type);
    } else {
        type_value =
            own(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(self)), names.dunder_name));
        if (!type_value.is_valid())
            return -1;
    }
    // type_value owns the type for the rest of this function, which keeps the borrowed pointer in
    // args valid through first_values.
    const Arguments args{type_value.ptr(), id, seq_num, parent ? parent : Py_None};
    if (first_values(self, base_class, &args) < 0)
        return -1;
    // A child joins its parent's listener.
    if (!N(self)->listener && parent && PyObject_TypeCheck(parent, ReportObjectBase_Type) &&
        N(parent)->listener) {
        // A node that already has a listener doesn't come this far, so running __init__ again
        // neither retains the sink twice nor reports the node twice. The node holds its own
        // reference, taken before the pointer is stored.
        EventSink *sink = N(parent)->listener;
        sink->retain();
        N(self)->listener = sink;
        // The sink receives type as the caller passed it, which may be None, and not the class
        // name worked out above. In new_native_node this call comes before the class's own table
        // is applied, so the sink sees a node with just its base attributes set.
        if (sink->added(self, parent, id, seq_num, type) < 0)
            return -1;
    }
    return 0;
}

// Parses id and seq_num as required and parent and type as optional, both None by default. The
// parsed pointers are borrowed from args and kwds. The text after the colon in fmt is the function
// name that the parser puts in its error messages.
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

}  // namespace

// Applies a class's table without constructor arguments. A table entry that starts from type, id,
// seq_num or parent therefore fails here with SystemError; such entries belong in the table used
// by base_init_impl.
int set_first_values(PyObject *self, const NodeClass &c) {
    return first_values(self, c, nullptr);
}

// Builds a task, plugin or section node without going through the Python call of its class. A null
// result has two meanings: with no exception set, the shortcut doesn't apply and the ordinary call
// should be made; with one set, construction failed. On success the caller owns the new node.
PyObject *new_native_node(PyObject *cls, PyObject *parent, PyObject *kwargs) {
    // The metaclass must be exactly type, since another one could define its own __call__, which
    // this route would skip. The exact dict check is what allows PyDict_Next below.
    if (!kwargs || !PyDict_CheckExact(kwargs) || !Py_IS_TYPE(cls, &PyType_Type))
        return nullptr;
    // Indexed by node kind, so its order must match the kind numbers and it needs an entry for
    // each one below kNodeKinds. The first two are null because the search starts at 2 and never
    // reaches them.
    static const NodeClass *const classes[] = {nullptr, nullptr, &task_class, &plugin_class,
                                               &section_class};
    int k = 2;
    while (k < kNodeKinds && cls != reinterpret_cast<PyObject *>(kind_type(k)))
        k++;
    if (k == kNodeKinds)
        return nullptr;
    // The class's own slots too: a __new__ or __init__ assigned and set back
    // leaves the namespace as it was but the slot generic (a Python lookup).
    auto *tp = reinterpret_cast<PyTypeObject *>(cls);
    NodeState &ns = state.nodes;
    if (!ns.classes[k].unchanged() || tp->tp_new != node_new || tp->tp_init != classes[k]->init) {
        ns.class_route.note_generic();
        return nullptr;
    }
    ns.class_route.note_native();
    // None as the default type matches base_init_parse and leads to the class name in
    // base_init_impl. The values are held as owned references because the steps after the loop can
    // run Python code.
    object id, seq_num, type = ref(Py_None);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // Exact text keys compare without running code.
        if (!PyUnicode_CheckExact(key))
            return nullptr;
        // Interned keys match by identity; the comparison catches equal text held in another
        // object. A "parent" key matches none of the three names and so declines the shortcut, as
        // parent comes in separately.
        if (key == names.id || PyUnicode_Compare(key, names.id) == 0)
            id = ref(value);
        else if (key == names.seq_num || PyUnicode_Compare(key, names.seq_num) == 0)
            seq_num = ref(value);
        else if (key == names.type || PyUnicode_Compare(key, names.type) == 0)
            type = ref(value);
        else
            return nullptr;  // the generic call names what is wrong
    }
    // Missing required arguments are left to the ordinary call, which raises the error for them.
    if (!id.is_valid() || !seq_num.is_valid())
        return nullptr;
    object empty = own(PyTuple_New(0));
    if (!empty.is_valid())
        return nullptr;
    // The short-circuit order below matters: allocate, set the base attributes, then apply the
    // class's own table. The class's values thus come last and win where both tables name the same
    // attribute.
    object node = own(node_new(tp, empty.ptr(), kwargs));
    if (!node.is_valid() ||
        base_init_impl(node.ptr(), id.ptr(), seq_num.ptr(), parent, type.ptr()) < 0 ||
        set_first_values(node.ptr(), *classes[k]) < 0) {
        // From here on null has to mean failure, so an exception is guaranteed; without one the
        // caller would take it for a declined shortcut and build the node a second time.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "a node could not be made");
        return nullptr;
    }
    return node.release().ptr();
}

// Subclass constructors take keywords only and pass them all to the base.
int sub_init_prologue(PyObject *self, PyObject *args, PyObject *kwds, const char *where) {
    // Shared first step of the subclass constructors. It refuses positional arguments under the
    // subclass's own name, then runs the base parsing and setup, so the base attributes exist when
    // it returns 0.
    if (reject_positional(args, where) < 0)
        return -1;
    // The parser requires a tuple even when there are no positional arguments.
    object empty = own(PyTuple_New(0));
    if (!empty.is_valid())
        return -1;
    return base_init_parse(self, empty.ptr(), kwds, "OO|OO:ReportObjectBase.__init__");
}

// Setter for computed properties. The closure must be the property's name as a C string, as in
// base_computed. Python calls the same setter for a deletion, so `del node.fullid` raises this
// error too.
int readonly_set(PyObject *self, PyObject *, void *closure) {
    PyErr_Format(PyExc_AttributeError, "property '%s' of '%.100s' object has no setter",
                 static_cast<const char *>(closure), type_name(Py_TYPE(self)));
    return -1;
}

// ---------------------------------------------------------------------------
// start, stop, update, update_extra, add_detail

// The shared body of start(): starttime from get_time(), then update(kwargs).
PyObject *base_start_impl(PyObject *self, PyObject *kwargs) {
    PyObject *get_time = module_global(names.g_get_time);
    if (!get_time)
        return nullptr;
    // Holds the function while it runs, in case the call rebinds the module's name and drops the
    // last other reference.
    object keep = ref(get_time);
    object now = own(PyObject_CallNoArgs(get_time));
    if (!now.is_valid())
        return nullptr;
    // starttime is stored before the keywords are applied, so start(starttime=x) ends with x and
    // not with the current time.
    if (set(self, names.starttime, now.ptr()) < 0)
        return nullptr;
    object data = kwargs ? ref(kwargs) : own(PyDict_New());
    if (!data.is_valid())
        return nullptr;
    // update runs even when there are no keywords, with an empty dict, so a subclass's override of
    // it is still called.
    object r = own(call_update(self, data.ptr()));
    if (!r.is_valid())
        return nullptr;
    Py_RETURN_NONE;
}

namespace {

PyObject *base_start(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (reject_positional(args, "start") < 0)
        return nullptr;
    return base_start_impl(self, kwargs);
}

}  // namespace

// The shared body of stop(); consumes `result_rollup` from kw (a dict we own).
PyObject *base_stop_impl(PyObject *self, PyObject *kw) {
    object start = own(get(self, names.starttime));
    if (!start.is_valid())
        return nullptr;
    // A node that was never started keeps its stoptime and runtime as they are; the rest of stop
    // still runs.
    if (start.ptr() != Py_None) {
        PyObject *get_time = module_global(names.g_get_time);
        if (!get_time)
            return nullptr;
        object keep = ref(get_time);
        object now = own(PyObject_CallNoArgs(get_time));
        if (!now.is_valid())
            return nullptr;
        if (set(self, names.stoptime, now.ptr()) < 0)
            return nullptr;
        // Both times are read back through the instance rather than reusing `now`, so a subclass
        // property that alters what is stored also affects the runtime. With a start of 10:00:00
        // and a stop of 10:01:30, total_seconds gives a runtime of 90.0.
        object stop = own(get(self, names.stoptime));
        if (!stop.is_valid())
            return nullptr;
        object start2 = own(get(self, names.starttime));
        if (!start2.is_valid())
            return nullptr;
        object delta = own(PyNumber_Subtract(stop.ptr(), start2.ptr()));
        if (!delta.is_valid())
            return nullptr;
        object secs = own(call_method0(delta.ptr(), names.total_seconds));
        if (!secs.is_valid())
            return nullptr;
        // Set before the update below, so a stoptime or runtime among the keywords replaces the
        // measured value. A replaced stoptime doesn't cause runtime to be worked out again.
        if (set(self, names.runtime, secs.ptr()) < 0)
            return nullptr;
    }
    object flag;
    // Both branches leave an owned reference here, or null when the key is absent. The key has to
    // leave the dict: the base argument order doesn't list result_rollup, so update would
    // otherwise file it under extra.
    PyObject *popped = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyDict_Pop(kw, names.result_rollup, &popped) < 0)
        return nullptr;
#else
    popped = PyDict_GetItemWithError(kw, names.result_rollup);
    if (popped) {
        // The lookup returned a borrowed reference, and the dict may hold the last one, so the
        // reference is taken before the deletion.
        Py_INCREF(popped);
        if (PyDict_DelItem(kw, names.result_rollup) < 0) {
            Py_DECREF(popped);
            return nullptr;
        }
    } else if (PyErr_Occurred()) {
        return nullptr;
    }
#endif
    // own takes over the reference from the pop. Without the keyword the flag is True, so a plain
    // stop() rolls up.
    flag = popped ? own(popped) : ref(Py_True);
    if (set(self, names.result_rollup, flag.ptr()) < 0)
        return nullptr;
    // The update must come before the roll-up, because a result passed to stop() is stored here
    // and read by roll_up below.
    object r = own(call_update(self, kw));
    if (!r.is_valid())
        return nullptr;
    // The flag is stored as given and only its truth decides: stop(result_rollup=0) leaves 0 on
    // the node and skips the roll-up.
    int truth = PyObject_IsTrue(flag.ptr());
    if (truth < 0)
        return nullptr;
    if (truth) {
        object r2 = own(call_roll_up(self));
        if (!r2.is_valid())
            return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *base_stop(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (reject_positional(args, "stop") < 0)
        return nullptr;
    // base_stop_impl deletes a key from its dict, so it gets a copy and not the dict of this call.
    object kw = own(copy_kwargs(kwargs));
    if (!kw.is_valid())
        return nullptr;
    return base_stop_impl(self, kw.ptr());
}

namespace {

// key in order, for the text keys of update() on an exact native node: a set
// made from its class's _ARG_ORDER list of texts answers alike while that
// list holds the same objects (checked, by identity, at every use).
PyObject *order_set(int k, PyObject *order) {
    // One cache entry per node kind. The returned set is borrowed from the cache. Null comes back
    // with no exception set and tells in_order to search the list itself.
    OrderSet &e = state.nodes.order_sets[k];
    Py_ssize_t n = PyList_GET_SIZE(order);
    // The list's identity and length are not enough, since order[3] = "x" changes neither, so the
    // loop compares every item by address. The cached tuple owns its items, so an address can't
    // have been reused by a new object. On first use e.list is null and the size of e.items isn't
    // read.
    if (e.list == order && PyTuple_GET_SIZE(e.items) == n) {
        Py_ssize_t i = 0;
        while (i < n && PyList_GET_ITEM(order, i) == PyTuple_GET_ITEM(e.items, i))
            i++;
        if (i == n)
            return e.set;
    }
    // A text subclass or another type may define its own equality or hash, and then a set could
    // answer differently from a search of the list.
    for (Py_ssize_t i = 0; i < n; i++)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(order, i)))
            return nullptr;
    PyObject *items = PyList_AsTuple(order);
    PyObject *set = items ? PySet_New(items) : nullptr;
    // The cache only saves time, so failing to build it is not an error: the exception is cleared
    // and the caller falls back to the list.
    if (!set) {
        Py_XDECREF(items);
        PyErr_Clear();
        return nullptr;
    }
    // The entry takes its own reference to the list and takes over the ones to items and set. All
    // three are replaced together, as the match above relies on them belonging to each other.
    Py_XSETREF(e.list, Py_NewRef(order));
    Py_XSETREF(e.items, items);
    Py_XSETREF(e.set, set);
    return set;
}

// Returns 1, 0 or -1 like PySequence_Contains. The set is used only for an exact text key and when
// the order is the very list in the class's own namespace; an order set on the instance or
// returned by a property is searched directly.
int in_order(PyObject *self, PyObject *order, PyObject *key) {
    int k = pristine_kind(self);
    if (k >= 0 && PyList_CheckExact(order) && PyUnicode_CheckExact(key) &&
        PyDict_GetItemWithError(kind_type(k)->tp_dict, names._ARG_ORDER) == order) {
        if (PyObject *set = order_set(k, order)) {
            state.nodes.order_route.note_native();
            return PySet_Contains(set, key);
        }
    }
    // A failed dict lookup above gives null, which the comparison treats as a plain mismatch, so
    // its exception is picked up here.
    if (PyErr_Occurred())
        return -1;
    state.nodes.order_route.note_generic();
    return PySequence_Contains(order, key);
}

// Sorts the items of data into two groups. Keys found in _ARG_ORDER are applied to the node at
// once; the others are collected and passed on in a single update_extra call at the end.
PyObject *base_update_impl(PyObject *self, PyObject *data) {
    object extras = own(PyDict_New());
    if (!extras.is_valid())
        return nullptr;
    object order = own(get(self, names._ARG_ORDER));
    if (!order.is_valid())
        return nullptr;
    int rc = for_each_item(data, [&](PyObject *key, PyObject *value) -> int {
        int known = in_order(self, order.ptr(), key);
        if (known < 0)
            return -1;
        if (!known)
            return PyDict_SetItem(extras.ptr(), key, value);
        // A known key that has no value yet reads as None, so it falls through to the plain
        // assignment below.
        object cur = own(nget_or_none(self, key));
        if (!cur.is_valid())
            return -1;
        // A list attribute grows and is never replaced here. With details [a], the value [b, c]
        // gives [a, b, c] and the value "d" gives [a, "d"]. A tuple is not a list, so it is added
        // as one element. The list changes in place, without an assignment to the attribute.
        if (PyList_Check(cur.ptr())) {
            if (PyList_Check(value)) {
                // Assigning to the empty slice at the end extends the list natively. A list
                // subclass goes through its extend method instead, so an override is respected.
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
    // Keys applied before the failing one keep their new values, and none of the collected extras
    // are delivered.
    if (rc < 0)
        return nullptr;
    // Called even with no extras, so a subclass's update_extra runs on every successful update;
    // the native one returns early in that case.
    object r = own(call_update_extra(self, extras.ptr()));
    if (!r.is_valid())
        return nullptr;
    Py_RETURN_NONE;
}

// update(data) is on the hot path: the common one-positional call skips the
// argument parser; anything else goes through it for the host's errors.
PyObject *base_update(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs == 1 && !kwnames)
        return base_update_impl(self, args[0]);
    // In this calling convention the keyword values follow the positional ones in args, so the
    // value of kwnames[i] is args[nargs + i].
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    object tup = own(PyTuple_New(nargs));
    if (!tup.is_valid())
        return nullptr;
    // PyTuple_SET_ITEM takes over a reference, and the ones in args are borrowed, so a new one is
    // made for the tuple.
    for (Py_ssize_t i = 0; i < nargs; i++)
        PyTuple_SET_ITEM(tup.ptr(), i, Py_NewRef(args[i]));
    object kw;
    if (nkw) {
        kw = own(PyDict_New());
        if (!kw.is_valid())
            return nullptr;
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

// Merges data into the node's extra through the module's recursive update function. The function's
// return value is dropped, so it has to change extra in place.
PyObject *base_update_extra_impl(PyObject *self, PyObject *data, PyObject *list_extend) {
    PyObject *fn = module_global(names.g_recursive_update);
    if (!fn)
        return nullptr;
    object keep = ref(fn);
    object extra = own(get(self, names.extra));
    if (!extra.is_valid())
        return nullptr;
    const bool empty = PyDict_CheckExact(data) && PyDict_GET_SIZE(data) == 0;
    // Merging nothing changes nothing, but that is known only of the module's original function; a
    // replacement is still called, even with an empty dict. extra has been read by now, so a
    // failure to read it is raised on this route as well.
    if (empty && fn == state.nodes.recursive_update) {
        state.nodes.merge_route.note_native();
        Py_RETURN_NONE;
    }
    if (empty)
        state.nodes.merge_route.note_generic();
    // The first element is a spare slot that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee
    // overwrite for the duration of the call. After it come two positional arguments, extra and
    // data, then the value for the one keyword named in list_extend_kwnames.
    PyObject *argv[] = {nullptr, extra.ptr(), data, list_extend};
    object r = own(PyObject_Vectorcall(fn, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       state.nodes.list_extend_kwnames));
    if (!r.is_valid())
        return nullptr;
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
    if (!details.is_valid())
        return nullptr;
    // The detail goes in as one entry even when it is a list, whereas update() with a list under
    // "details" adds its elements one by one.
    if (append_to(details.ptr(), detail) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// roll_up

// parent.<attr> = node_value.clone() when it is None, else parent.<attr> += node_value.
int merge_into(PyObject *parent, PyObject *attr, PyObject *value) {
    object cur = own(get(parent, attr));
    if (!cur.is_valid())
        return -1;
    if (cur.ptr() == Py_None) {
        // The parent gets its own copy. Sharing the object would let a later in-place addition on
        // the parent change the child's result as well.
        object c = own(call_method0(value, names.clone));
        if (!c.is_valid())
            return -1;
        return set(parent, attr, c.ptr());
    }
    // As with += in Python, the addition may return a different object, so the outcome is stored
    // back on the parent.
    object sum = own(result_iadd(cur.ptr(), value));
    if (!sum.is_valid())
        return -1;
    return set(parent, attr, sum.ptr());
}

// Handles one entry of extra["health"]: its result is added to this node's health_result, counted
// in the summaries of node and parent, and then the node's health_result is merged into the
// parent's. A failure part way leaves the earlier steps done.
int health_entry(PyObject *self, PyObject *parent, PyObject *entry) {
    // TestResult.from_str(entry["result"]): the callee first, then its argument.
    PyObject *result_cls = module_global(names.g_TestResult);
    if (!result_cls)
        return -1;
    object from_str = own(PyObject_GetAttr(result_cls, names.from_str));
    if (!from_str.is_valid())
        return -1;
    object name = own(PyObject_GetItem(entry, names.result));
    if (!name.is_valid())
        return -1;
    object r = own(call1(from_str.ptr(), name.ptr()));
    if (!r.is_valid())
        return -1;
    object hr = own(get(self, names.health_result));
    if (!hr.is_valid())
        return -1;
    // The first result is stored directly, without the clone that merge_into makes, and later ones
    // are added to it.
    if (hr.ptr() == Py_None) {
        if (set(self, names.health_result, r.ptr()) < 0)
            return -1;
    } else {
        object sum = own(result_iadd(hr.ptr(), r.ptr()));
        if (!sum.is_valid() || set(self, names.health_result, sum.ptr()) < 0)
            return -1;
    }
    object name2 = own(PyObject_GetItem(entry, names.result));
    if (!name2.is_valid())
        return -1;
    // Summary keys are lower case, so an entry with the result "Passed" is counted under "passed".
    // The same key serves the node's summary and the parent's.
    object key = own(lower_name(name2.ptr()));
    if (!key.is_valid())
        return -1;
    object hs = own(get(self, names.health_summary));
    if (!hs.is_valid() || counter_add(hs.ptr(), key.ptr(), state.nodes.one) < 0)
        return -1;
    // Read back after the addition, so the parent receives the node's running total: for entries
    // e1 and e2 it merges e1 first and then e1 and e2 combined.
    object mine = own(get(self, names.health_result));
    if (!mine.is_valid() || merge_into(parent, names.health_result, mine.ptr()) < 0)
        return -1;
    object phs = own(get(parent, names.health_summary));
    if (!phs.is_valid() || counter_add(phs.ptr(), key.ptr(), state.nodes.one) < 0)
        return -1;
    return 0;
}

// Merges this node's result and health into its parent, then asks the parent to do the same,
// climbing until there is no parent, a campaign or task is reached, or a node has no result.
PyObject *base_roll_up(PyObject *self, PyObject *) {
    // Every level of the tree adds a native call, so depth is checked before anything is changed;
    // a very deep or circular chain of parents raises an error instead of overrunning the stack.
    RecursionGuard guard(" while rolling up results");
    if (!guard.ok())
        return nullptr;
    object parent = own(get(self, names._parent));
    if (!parent.is_valid())
        return nullptr;
    int truth = PyObject_IsTrue(parent.ptr());
    if (truth < 0)
        return nullptr;
    if (!truth)
        Py_RETURN_NONE;
    // A campaign or task parent ends the climb before any merge, so this function writes nothing
    // to it.
    for (PyObject *cls_name : {names.g_Campaign, names.g_Task}) {
        int is = is_instance_of(parent.ptr(), cls_name);
        if (is < 0)
            return nullptr;
        if (is)
            Py_RETURN_NONE;
    }
    object result = own(nget_or_none(self, names.result));
    if (!result.is_valid())
        return nullptr;
    // Without a result the health data isn't passed up either, and the parent's roll_up isn't
    // called.
    if (result.ptr() == Py_None)
        Py_RETURN_NONE;
    if (merge_into(parent.ptr(), names.result, result.ptr()) < 0)
        return nullptr;

    object extra = own(get(self, names.extra));
    if (!extra.is_valid())
        return nullptr;
    int has_health = PySequence_Contains(extra.ptr(), names.health);
    if (has_health < 0)
        return nullptr;
    // Health entries listed in extra are counted one at a time. Without the key, the node's own
    // health_result and summary, possibly filled by its children, are handed up instead.
    if (has_health) {
        object entries = own(PyObject_GetItem(extra.ptr(), names.health));
        if (!entries.is_valid())
            return nullptr;
        if (for_each(entries.ptr(),
                     [&](PyObject *entry) { return health_entry(self, parent.ptr(), entry); }) < 0)
            return nullptr;
    } else {
        object hr = own(get(self, names.health_result));
        if (!hr.is_valid())
            return nullptr;
        // With no health known, the node itself is marked with the module's Passed value, and the
        // parent's health_result is left alone on this pass.
        if (hr.ptr() == Py_None) {
            PyObject *passed = module_global(names.g_Passed);
            if (!passed || set(self, names.health_result, passed) < 0)
                return nullptr;
        } else if (merge_into(parent.ptr(), names.health_result, hr.ptr()) < 0) {
            return nullptr;
        }
        object hs = own(get(self, names.health_summary));
        if (!hs.is_valid())
            return nullptr;
        object phs = own(get(parent.ptr(), names.health_summary));
        if (!phs.is_valid())
            return nullptr;
        // Counts are assigned to the parent, not added: a child with 3 under a key leaves 3 there
        // whatever the parent held. The 9 here and in the loop below must match the number of
        // entries in health_keys.
        guard::Outcome copied =
            values::copy_counts(hs.ptr(), phs.ptr(), state.nodes.health_keys, 9);
        if (copied.is_error())
            return nullptr;
        // Runs only when copy_counts declined, and then does the same copy key by key through the
        // counters' item access. After a successful copy the condition is false from the start.
        for (int i = 0; copied.is_declined() && i < 9; ++i) {
            PyObject *key = state.nodes.health_keys[i];
            object v = own(counter_getitem(hs.ptr(), key));
            if (!v.is_valid() || counter_setitem(phs.ptr(), key, v.ptr()) < 0)
                return nullptr;
        }
    }
    // Last, because the parent passes on its own result and health, which must already include
    // this node's share. The parent's kind or override decides which roll_up runs.
    object r = own(call_roll_up(parent.ptr()));
    if (!r.is_valid())
        return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// to_dict and the writers' entry points

PyObject *base_to_dict(PyObject *self, PyObject *) {
    object d = own(PyDict_New());
    if (!d.is_valid())
        return nullptr;
    object order = own(get(self, names._ARG_ORDER));
    if (!order.is_valid())
        return nullptr;
    // Keys follow the order of _ARG_ORDER. An attribute the node doesn't have gives 0 from nlookup
    // and is left out, rather than appearing as None.
    int rc = for_each(order.ptr(), [&](PyObject *k) -> int {
        PyObject *v;
        int r = nlookup(self, k, &v);
        if (r <= 0)
            return r;
        object value = own(v);
        return PyDict_SetItem(d.ptr(), k, value.ptr()) < 0 ? -1 : 0;
    });
    if (rc < 0)
        return nullptr;
    // Child nodes are replaced by their ids, so the result is not nested: tasks holding nodes with
    // ids "a" and "b" becomes ["a", "b"]. A node whose order names neither key skips both rounds.
    for (PyObject *key : {names.tasks, names.sections}) {
        PyObject *children = PyDict_GetItemWithError(d.ptr(), key);
        if (!children) {
            if (PyErr_Occurred())
                return nullptr;
            continue;
        }
        object keep = ref(children);
        object ids = own(PyList_New(0));
        if (!ids.is_valid())
            return nullptr;
        if (for_each(keep.ptr(), [&](PyObject *c) -> int {
                object id = own(get(c, names.id));
                if (!id.is_valid())
                    return -1;
                return PyList_Append(ids.ptr(), id.ptr());
            }) < 0)
            return nullptr;
        // Overwriting an existing key keeps its place in the dict. The list of ids is a new one,
        // so the node's own list of children is untouched.
        if (PyDict_SetItem(d.ptr(), key, ids.ptr()) < 0)
            return nullptr;
    }
    // seq_num isn't in the base argument order, so it is added by hand. It is required, and a node
    // without one raises an error.
    object seq = own(get(self, names.seq_num));
    if (!seq.is_valid() || PyDict_SetItem(d.ptr(), names.seq_num, seq.ptr()) < 0)
        return nullptr;
    // logfile is optional: the key appears only if the node has the attribute.
    PyObject *lf;
    int r = nlookup(self, names.logfile, &lf);
    if (r < 0)
        return nullptr;
    if (r > 0) {
        object logfile = own(lf);
        if (PyDict_SetItem(d.ptr(), names.logfile, logfile.ptr()) < 0)
            return nullptr;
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
    // The writer is read from the state at each call, and a null one becomes a Python exception
    // instead of a call through a null pointer.
    auto write = state.writers.dump_json;
    return write ? write(self) : no_writers("dump_json");
}
PyObject *base_dump_yaml(PyObject *self, PyObject *) {
    auto write = state.writers.dump_yaml;
    return write ? write(self) : no_writers("dump_yaml");
}

// Registered as a class method, so the first argument is the class and the node to represent
// arrives as data.
PyObject *base_to_yaml(PyObject *cls, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"dumper", "data", nullptr};
    PyObject *dumper, *data;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:to_yaml", const_cast<char **>(kwlist),
                                     &dumper, &data))
        return nullptr;
    auto represent = state.writers.to_yaml;
    return represent ? represent(cls, dumper, data) : no_writers("to_yaml");
}

PyObject *heard_update(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    EventSink *sink = N(self)->listener;
    if (!sink)
        return base_update(self, args, nargs, kwnames);
    // The sink is asked before anything changes, and a negative answer stops the update with the
    // sink's exception.
    if (sink->before(self, NodeEvent::Updated) < 0)
        return nullptr;
    // in_op must be lowered again however the update ends, so nothing may return between these
    // lines.
    ++N(self)->in_op;
    PyObject *r = base_update(self, args, nargs, kwnames);
    --N(self)->in_op;
    // update took exactly one argument, data, by position or keyword.
    if (r && sink->changed(self, NodeEvent::Updated, args[0]) < 0)
        Py_CLEAR(r);
    // When the sink fails after the update, the result is dropped and its exception raised, but
    // the changes to the node remain.
    return r;
}

// ---------------------------------------------------------------------------
// Tables

PyMethodDef base_methods[] = {
    {"start", KIVRA_NODE_FN((heard<base_start, NodeEvent::Started>)), METH_VARARGS | METH_KEYWORDS,
     docs::kStart},
    {"stop", KIVRA_NODE_FN((heard<base_stop, NodeEvent::Stopped>)), METH_VARARGS | METH_KEYWORDS,
     docs::kStop},
    {"update", KIVRA_NODE_FN(heard_update), METH_FASTCALL | METH_KEYWORDS, docs::kUpdate},
    {"update_extra", KIVRA_NODE_FN((heard<base_update_extra, NodeEvent::Updated, Arg::None>)),
     METH_VARARGS | METH_KEYWORDS, docs::kUpdateExtra},
    {"add_detail", KIVRA_NODE_FN((heard<base_add_detail, NodeEvent::Detail, Arg::Detail>)),
     METH_VARARGS | METH_KEYWORDS, docs::kAddDetail},
    {"roll_up", base_roll_up, METH_NOARGS, docs::kRollUp},
    {"dump_json", base_dump_json, METH_NOARGS, docs::kDumpJson},
    {"dump_yaml", base_dump_yaml, METH_NOARGS, docs::kDumpYaml},
    {"to_report_data", base_to_report_data, METH_NOARGS, docs::kToReportData},
    {"to_dict", base_to_dict, METH_NOARGS, docs::kToDict},
    {"to_yaml", KIVRA_NODE_FN(base_to_yaml), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     docs::kToYaml},
    {"__getstate__", node_getstate, METH_NOARGS, docs::kGetState},
    {"__setstate__", node_setstate, METH_O, docs::kSetState},
    {nullptr, nullptr, 0, nullptr}};

// The order here is the order of assignment. A node made with id "7" and seq_num 2 starts with
// name "7", both times, runtime and result_rollup None, and an empty dict as extra. The entry with
// a null name ends the table.
const AttrDef base_attrs[] = {{"type", kType, First::kType},
                              {"id", kId, First::kId},
                              {"seq_num", kSeqNum, First::kSeqNum},
                              {"_parent", kParent, First::kParent},
                              {"name", kName, First::kId},
                              {"starttime", kStarttime, First::kNone},
                              {"stoptime", kStoptime, First::kNone},
                              {"runtime", kRuntime, First::kNone},
                              {"result_rollup", kResultRollup, First::kNone},
                              {"details", kDetails, First::kLazyList},
                              {"extra", kExtra, First::kDict},
                              {nullptr, 0}};

// The last field of fullid and idlist is the closure that readonly_set prints as the property
// name. __dict__ has a real setter and needs none.
const PyGetSetDef base_computed[] = {
    {"fullid", node_fullid, readonly_set, docs::attribute("fullid"), const_cast<char *>("fullid")},
    {"idlist", node_idlist, readonly_set, docs::attribute("idlist"), const_cast<char *>("idlist")},
    {"__dict__", node_get_dict, node_set_dict, docs::kNodeDict, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Decides both what update() treats as a known key and how to_dict() orders its output. seq_num,
// _parent and result_rollup are absent, so passing one of them to update() files it under extra
// and leaves the attribute unchanged. The null ends the list.
const char *const base_arg_order[] = {"type",    "id",        "fullid",   "idlist",
                                      "name",    "starttime", "stoptime", "runtime",
                                      "details", "extra",     nullptr};

}  // namespace

// Initialised by position, so the values must stay in the order of NodeClass's fields.
const NodeClass base_class = {NodeKind::Base,     "kivra.reporter.campaign.ReportObjectBase",
                              "ReportObjectBase", docs::kReportObjectBase,
                              base_init,          base_methods,
                              base_attrs,         base_computed,
                              base_arg_order};

}  // namespace kivra::campaign::nodes
