// A node's path: fullid and idlist, walked natively over a path of exact
// native nodes (no Python code runs there) and by the plain class's rules
// otherwise.
#include <new>
#include <vector>

#include "campaign/nodes/internal.h"
#include "common/recursion.h"

namespace kivra::campaign::nodes {

namespace {

// The path of a node whose ancestors are all pristine nodes, walked without
// recursion and without running any Python code: fills `chain` from the node
// up to the top of its path and returns 1; returns 0 when the generic walk
// must decide (another kind of parent, an unset attribute, a loop, Campaign
// rebound: its isinstance() may run code), -1 on error.
int native_path(PyObject *self, std::vector<object> &chain) {
    PyObject *campaign_cls = module_global(names.g_Campaign);
    if (!campaign_cls)
        return -1;
    if (campaign_cls != reinterpret_cast<PyObject *>(Campaign_Type))
        return 0;
    const size_t limit = static_cast<size_t>(Py_GetRecursionLimit());
    try {
        chain.reserve(8);  // a job's paths are short
        for (object n = ref(self);;) {
            if (pristine_kind(n.ptr()) < 0 || !N(n.ptr())->slots[kId] || chain.size() >= limit)
                return 0;
            chain.push_back(n);
            PyObject *raw = N(n.ptr())->slots[kParent];
            if (!raw)
                return 0;
            if (raw == Py_None || Py_TYPE(raw) == Campaign_Type)
                return 1;
            if (pristine_kind(raw) < 0)
                return 0;  // its truth and class need the generic walk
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
    if (n == 1)
        return Py_NewRef(N(chain[0].ptr())->slots[kId]);
    object parts = own(PyList_New(n));
    if (!parts.is_valid())
        return nullptr;
    for (Py_ssize_t i = 0; i < n; i++)
        PyList_SET_ITEM(parts.ptr(), i, Py_NewRef(N(chain[n - 1 - i].ptr())->slots[kId]));
    // The ids are held by the list while str() runs, whatever it does.
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *text = PyObject_Str(PyList_GET_ITEM(parts.ptr(), i));
        if (!text || PyList_SetItem(parts.ptr(), i, text) < 0)
            return nullptr;
    }
    return PyUnicode_Join(names.dot, parts.ptr());
}

// idlist of a path that native_path walked: its ids, top first.
PyObject *path_idlist(const std::vector<object> &chain) {
    Py_ssize_t n = static_cast<Py_ssize_t>(chain.size());
    PyObject *lst = PyList_New(n);
    if (!lst)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; i++)
        PyList_SET_ITEM(lst, i, Py_NewRef(N(chain[n - 1 - i].ptr())->slots[kId]));
    return lst;
}

// `not self._parent or isinstance(self._parent, Campaign)`: 1 when the node
// is the top of its path, 0 when not, -1 on error.
int path_top(PyObject *self) {
    object parent = own(get(self, names._parent));
    if (!parent.is_valid())
        return -1;
    int truth = PyObject_IsTrue(parent.ptr());
    if (truth <= 0)
        return truth < 0 ? -1 : 1;
    parent = own(get(self, names._parent));
    if (!parent.is_valid())
        return -1;
    return is_instance_of(parent.ptr(), names.g_Campaign);
}

}  // namespace

// fullid: the id at the top of a path, else str(parent.fullid) + "." + str(id).
PyObject *node_fullid(PyObject *self, void *) {
    {
        std::vector<object> chain;
        int r = native_path(self, chain);
        if (r < 0)
            return nullptr;
        if (r > 0)
            return path_fullid(chain);
    }
    RecursionGuard guard(" while computing fullid");
    if (!guard.ok())
        return nullptr;
    // As the plain class reads them: _parent for its truth and class, then
    // the parent's fullid, then the node's own id.
    int top = path_top(self);
    if (top < 0)
        return nullptr;
    if (top)
        return get(self, names.id);
    object parent = own(get(self, names._parent));
    if (!parent.is_valid())
        return nullptr;
    object pfull = own(get(parent.ptr(), names.fullid));
    if (!pfull.is_valid())
        return nullptr;
    object ps = own(PyObject_Str(pfull.ptr()));
    if (!ps.is_valid())
        return nullptr;
    object id = own(get(self, names.id));
    if (!id.is_valid())
        return nullptr;
    object is = own(PyObject_Str(id.ptr()));
    if (!is.is_valid())
        return nullptr;
    return PyUnicode_FromFormat("%U.%U", ps.ptr(), is.ptr());
}

// idlist: [id] at the top of a path, else parent.idlist + [id].
PyObject *node_idlist(PyObject *self, void *) {
    {
        std::vector<object> chain;
        int r = native_path(self, chain);
        if (r < 0)
            return nullptr;
        if (r > 0)
            return path_idlist(chain);
    }
    RecursionGuard guard(" while computing idlist");
    if (!guard.ok())
        return nullptr;
    int top = path_top(self);
    if (top < 0)
        return nullptr;
    if (top) {
        object id = own(get(self, names.id));
        if (!id.is_valid())
            return nullptr;
        object lst = own(PyList_New(1));
        if (!lst.is_valid())
            return nullptr;
        PyList_SET_ITEM(lst.ptr(), 0, id.release().ptr());
        return lst.release().ptr();
    }
    object parent = own(get(self, names._parent));
    if (!parent.is_valid())
        return nullptr;
    // A native node's idlist is a fresh list of its own: extended in place.
    const bool fresh = pristine_kind(parent.ptr()) >= 0;
    object plist = own(get(parent.ptr(), names.idlist));
    if (!plist.is_valid())
        return nullptr;
    object id = own(get(self, names.id));
    if (!id.is_valid())
        return nullptr;
    if (fresh && PyList_CheckExact(plist.ptr())) {
        if (PyList_Append(plist.ptr(), id.ptr()) < 0)
            return nullptr;
        return plist.release().ptr();
    }
    object tail = own(PyList_New(1));
    if (!tail.is_valid())
        return nullptr;
    PyList_SET_ITEM(tail.ptr(), 0, id.release().ptr());
    return PyNumber_Add(plist.ptr(), tail.ptr());
}

int plain_path_entry(PyObject *self, PyObject *name, PyObject **out) {
    std::vector<object> chain;
    int r = native_path(self, chain);
    if (r <= 0)
        return r;
    for (const object &n : chain)
        if (!PyUnicode_CheckExact(N(n.ptr())->slots[kId]))
            return 0;
    *out = name == names.fullid ? path_fullid(chain) : path_idlist(chain);
    return *out ? 1 : -1;
}

}  // namespace kivra::campaign::nodes
