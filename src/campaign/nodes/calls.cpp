// What every node class calls (internal.h): module globals read at each
// use, the framework's counters and results (natively while they are as
// recorded), os.path, and the making of children.
#include "campaign/nodes/internal.h"

namespace kivra::campaign::nodes {

namespace {

// Builds the keywords {parent: self, **kwargs} for a child constructor.
PyObject *child_kwargs(PyObject *self, PyObject *kwargs, PyObject *cls) {
    object d = own(PyDict_New());
    if (!d.is_valid())
        return nullptr;
    if (PyDict_SetItem(d.ptr(), names.parent, self) < 0)
        return nullptr;
    if (kwargs) {
        int has = PyDict_Contains(kwargs, names.parent);
        if (has < 0)
            return nullptr;
        if (has) {
            PyErr_Format(PyExc_TypeError,
                         "%.200s() got multiple values for keyword argument 'parent'",
                         PyType_Check(cls) ? type_name(reinterpret_cast<PyTypeObject *>(cls))
                                           : "constructor");
            return nullptr;
        }
        if (PyDict_Update(d.ptr(), kwargs) < 0)
            return nullptr;
    }
    return d.release().ptr();
}

}  // namespace

// A new ResultCounter(), read from the module namespace at the call.
PyObject *new_counter() {
    PyObject *cls = module_global(names.g_ResultCounter);
    if (!cls)
        return nullptr;
    object keep = ref(cls);  // the call may rebind the global
    return PyObject_CallNoArgs(cls);
}

int set_new_counter(PyObject *self, PyObject *name) {
    object c = own(new_counter());
    if (!c.is_valid())
        return -1;
    return set(self, name, c.ptr());
}

// isinstance(o, <module global>)
int is_instance_of(PyObject *o, PyObject *global_name) {
    PyObject *cls = module_global(global_name);
    if (!cls)
        return -1;
    return PyObject_IsInstance(o, cls);
}

// os.path.<func>(arg), with os read from the module namespace at the call.
PyObject *os_path_call(PyObject *func, PyObject *arg) {
    PyObject *os = module_global(names.g_os);
    if (!os)
        return nullptr;
    object path = own(PyObject_GetAttr(os, names.path));
    if (!path.is_valid())
        return nullptr;
    object f = own(PyObject_GetAttr(path.ptr(), func));
    if (!f.is_valid())
        return nullptr;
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
    if (o.is_declined())
        return PyObject_SetItem(counter, key, value);
    return o.is_error() ? -1 : 0;
}

// counter[key] += delta, as the augmented subscript assignment does it.
int counter_add(PyObject *counter, PyObject *key, PyObject *delta) {
    object cur = own(counter_getitem(counter, key));
    if (!cur.is_valid())
        return -1;
    object sum = own(PyNumber_InPlaceAdd(cur.ptr(), delta));
    if (!sum.is_valid())
        return -1;
    return counter_setitem(counter, key, sum.ptr());
}

// str(result).lower()
PyObject *lower_name(PyObject *result) {
    object s = own(PyObject_Str(result));
    if (!s.is_valid())
        return nullptr;
    return call_method0(s.ptr(), names.lower);
}

// Appends to a list attribute (list.append through the object's own method
// when it is a list subclass).
int append_to(PyObject *seq, PyObject *item) {
    if (PyList_CheckExact(seq))
        return PyList_Append(seq, item);
    object r = own(call_method1(seq, names.append, item));
    return r.is_valid() ? 0 : -1;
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
    if (reject_positional(args, where) < 0)
        return nullptr;
    PyObject *cls = module_global(cls_name);
    if (!cls)
        return nullptr;
    object keep = ref(cls);  // the constructor may rebind the global
    object child = own(new_native_node(cls, self, kwargs));
    if (!child.is_valid()) {
        if (PyErr_Occurred())
            return nullptr;
        object kw = own(child_kwargs(self, kwargs, cls));
        if (!kw.is_valid())
            return nullptr;
        object empty = own(PyTuple_New(0));
        if (!empty.is_valid())
            return nullptr;
        child = own(PyObject_Call(cls, empty.ptr(), kw.ptr()));
        if (!child.is_valid())
            return nullptr;
    }
    object lst = own(get(self, list_name));
    if (!lst.is_valid())
        return nullptr;
    if (append_to(lst.ptr(), child.ptr()) < 0)
        return nullptr;
    // Its listener hears of it now, while nothing can come between the
    // append and the record: the record order is the lists' order, whatever
    // other threads do.
    if (PyObject_TypeCheck(child.ptr(), ReportObjectBase_Type) && N(child.ptr())->listener &&
        N(child.ptr())->listener->attached(child.ptr()) < 0)
        return nullptr;
    return child.release().ptr();
}

// a += b; the framework's result values without their Python code (see
// values::add_results).
PyObject *result_iadd(PyObject *a, PyObject *b) {
    guard::Outcome o = values::add_results(a, b);
    return o.is_declined() ? PyNumber_InPlaceAdd(a, b) : o.release();
}

PyObject *copy_kwargs(PyObject *kwargs) {
    return kwargs ? PyDict_Copy(kwargs) : PyDict_New();
}

PyObject *pop_kw(PyObject *kw, PyObject *key, PyObject *dflt) {
    PyObject *v = PyDict_GetItemWithError(kw, key);
    if (!v) {
        if (PyErr_Occurred())
            return nullptr;
        return Py_NewRef(dflt);
    }
    Py_INCREF(v);
    if (PyDict_DelItem(kw, key) < 0) {
        Py_DECREF(v);
        return nullptr;
    }
    return v;
}

}  // namespace kivra::campaign::nodes
