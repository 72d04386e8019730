/*
 * Records facts about classes, bindings, functions, properties and containers, then tests whether
 * they still hold by comparing object identities. Each guard takes strong references in its record
 * step, compares against them later, and lets go of them in clear(). GuardSet stores the guards in
 * one deque per kind; its add_module_code, add_class_code and add_function_code walk from a module
 * to its classes, functions, closures and builtin reads, adding guards on the way. check() then
 * goes through the lists and stops testing at the first broken fact. The shared names must be set
 * up before the walks start.
 */
#include "common/guard.h"

#include <new>

namespace kivra::guard {

// Returns 0 when no tag could be assigned, which callers must treat as "cannot tell" and not as a
// tag to compare.
unsigned version_tag(PyTypeObject *tp) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Type_AssignVersionTag(tp))
        return 0;
    return tp->tp_version_tag;
#else
    // Here the number alone proves nothing: the flag says whether it is current, so the flag is
    // tested before and after the probe lookup.
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        // A cached method lookup assigns the tag (any cacheable name will do).
        PyObject *probe = common_names.dunder_class;
        if (!probe)
            return 0;
        (void)_PyType_Lookup(tp, probe);
        // The lookup does not guarantee a tag, for instance once the interpreter has run out of
        // numbers, so the flag decides again.
        if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG))
            return 0;
    }
    return tp->tp_version_tag;
#endif
}

namespace {

// The same objects under the same names, ignoring __slotnames__.
bool same_namespace(PyObject *now, PyObject *then) noexcept {
    if (!now || !PyDict_Check(now))
        return false;
    PyObject *slotnames = common_names.dunder_slotnames;
    if (!slotnames)
        return false;
    // Counts entries without __slotnames__, so that copying or pickling an instance between record
    // and check makes no difference. A namespace recorded with 5 entries that now has 6, the sixth
    // being __slotnames__, gives 5 on both sides.
    auto size = [slotnames](PyObject *d) {
        return PyDict_GET_SIZE(d) - (dict_peek(d, slotnames) ? 1 : 0);
    };
    if (size(now) != size(then))
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // With equal counts, finding each recorded key with its recorded value also rules out extra
    // keys, so one pass in one direction is enough.
    while (PyDict_Next(then, &pos, &k, &v))
        if (k != slotnames && dict_peek(now, k) != v)
            return false;
    return true;
}

// Whether the names recording reads exist (an exception is set when not).
bool names_ready() {
    // One name stands for the whole table: when fget is set, init_common() is taken to have filled
    // the others too.
    if (common_names.fget)
        return true;
    PyErr_SetString(PyExc_SystemError, "kivra::init_common() was not called");
    return false;
}

// Compares two tuples item by item by identity and in order, so the same bases in another order
// count as a change. Two null pointers are equal; one null is not.
bool same_items(PyObject *a, PyObject *b) noexcept {
    if (a == b)
        return true;
    if (!a || !b || !PyTuple_Check(a) || !PyTuple_Check(b) ||
        PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i)
        if (PyTuple_GET_ITEM(a, i) != PyTuple_GET_ITEM(b, i))
            return false;
    return true;
}

// The same keys mapped to the same values, and no others.
bool same_dict(PyObject *now, PyObject *then) noexcept {
    if (PyDict_GET_SIZE(now) != PyDict_GET_SIZE(then))
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(then, &pos, &k, &v))
        if (dict_peek(now, k) != v)
            return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// ClassGuard

bool ClassGuard::record(PyTypeObject *tp) {
    // Dropping the earlier record first lets a guard be recorded again without leaking. A failure
    // further down may leave the guard half filled, so the caller has to clear it, as
    // GuardSet::keep() does.
    clear();
    type_ = reinterpret_cast<PyTypeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(tp)));
    meta_ = Py_TYPE(tp);
    // An immutable class needs neither namespaces nor a tag; from here on unchanged() compares
    // just its metaclass.
    if (PyType_HasFeature(tp, Py_TPFLAGS_IMMUTABLETYPE)) {
        immutable_ = true;  // nothing about it can change
        return true;
    }
    PyObject *mro = tp->tp_mro;
    if (!mro || !PyTuple_Check(mro) || !tp->tp_bases) {
        PyErr_Format(PyExc_TypeError, "class %s cannot be watched", tp->tp_name);
        return false;
    }
    // These tuples keep the classes along the MRO alive, which lets revalidate() reach each class
    // again through mro_ by index.
    mro_ = PyTuple_GetSlice(mro, 0, PyTuple_GET_SIZE(mro));  // a copy of the items
    bases_ = PyTuple_GetSlice(tp->tp_bases, 0, PyTuple_GET_SIZE(tp->tp_bases));
    if (!mro_ || !bases_)
        return false;
    // Pushes one entry per MRO class, a null one for an immutable class, so that namespaces_[i]
    // belongs to item i of mro_. Skipping the push would shift the later entries onto the wrong
    // classes.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro_); ++i) {
        auto *c = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro_, i));
        PyObject *copy = nullptr;
        if (!PyType_HasFeature(c, Py_TPFLAGS_IMMUTABLETYPE)) {
            if (!c->tp_dict) {
                PyErr_Format(PyExc_TypeError, "class %s has no namespace", c->tp_name);
                return false;
            }
            // A copy is needed because the live dict is changed in place when an attribute is set;
            // holding the dict itself would compare it with itself.
            copy = PyDict_Copy(c->tp_dict);
            if (!copy)
                return false;
        }
        try {
            namespaces_.push_back(copy);
        } catch (const std::bad_alloc &) {
            // The vector did not take the copy, so clear() would not find it and it has to be
            // released here.
            Py_XDECREF(copy);
            PyErr_NoMemory();
            return false;
        }
    }
    tag_ = version_tag(tp);
    // Without a tag revalidate() could not confirm the class, so recording fails now instead of
    // leaving a guard that does not hold.
    if (!tag_) {
        PyErr_Format(PyExc_RuntimeError, "class %s has no version tag", tp->tp_name);
        return false;
    }
    return true;
}

void ClassGuard::clear() {
    Py_CLEAR(type_);
    Py_CLEAR(mro_);
    Py_CLEAR(bases_);
    // The loop variable is a reference to the slot, so Py_CLEAR empties the vector's own entry
    // before the object is released.
    for (PyObject *&d : namespaces_)
        Py_CLEAR(d);
    namespaces_.clear();
    meta_ = nullptr;
    tag_ = modified_tag_ = 0;
    immutable_ = false;
}

int ClassGuard::visit(visitproc visit, void *arg) const {
    Py_VISIT(reinterpret_cast<PyObject *>(type_));
    Py_VISIT(mro_);
    Py_VISIT(bases_);
    for (PyObject *d : namespaces_)
        Py_VISIT(d);
    return 0;
}

// The slow path of unchanged(), taken when the current tag is not the recorded one. Suppose tag_
// is 40 and a method is patched: the new tag 41 fails the comparison and goes to modified_tag_.
// When the method is put back, the class gets, say, 42, the namespaces match again, and tag_
// becomes 42, so later checks take the fast path.
bool ClassGuard::revalidate() noexcept {
    if (!type_ || Py_TYPE(type_) != meta_)
        return false;
    const unsigned now = version_tag(type_);
    // A tag already known to be bad answers at once, which keeps a class that stays modified from
    // having its namespaces compared at each check.
    if (now == 0 || now == modified_tag_)
        return false;
    if (now == tag_)
        return true;
    bool same = same_items(type_->tp_mro, mro_) && same_items(type_->tp_bases, bases_);
    // The MRO is compared before this loop, so a class found in mro_ at index i is still the one
    // in the live order. Null entries are immutable classes, which have nothing to compare.
    for (std::size_t i = 0; same && i < namespaces_.size(); ++i) {
        if (!namespaces_[i])
            continue;
        auto *c =
            reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro_, static_cast<Py_ssize_t>(i)));
        same = same_namespace(c->tp_dict, namespaces_[i]);
    }
    (same ? tag_ : modified_tag_) = now;
    return same;
}

// ---------------------------------------------------------------------------
// BindingGuard

bool BindingGuard::record_item(PyObject *dict, PyObject *key) {
    clear();
    if (!PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "a watched item needs a dict");
        return false;
    }
    // The result is borrowed, and null can mean either a missing key or a failed lookup. Only a
    // plain miss is turned into KeyError; an error raised by the lookup is passed on.
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (!v) {
        if (!PyErr_Occurred())
            PyErr_SetObject(PyExc_KeyError, key);
        return false;
    }
    set(kItem, dict, key, v);
    return true;
}

bool BindingGuard::record_absent(PyObject *dict, PyObject *key) {
    clear();
    if (!PyDict_Check(dict)) {
        PyErr_SetString(PyExc_TypeError, "a watched item needs a dict");
        return false;
    }
    // The recorded value is null, so holds() stays true while the lookup finds nothing and turns
    // false once the key appears. A name that is already bound is refused with RuntimeError.
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (v || PyErr_Occurred()) {
        if (v)
            PyErr_Format(PyExc_RuntimeError, "%R is bound", key);
        return false;
    }
    set(kItem, dict, key, nullptr);
    return true;
}

bool BindingGuard::record_global(PyObject *module, PyObject *name) {
    if (!PyModule_Check(module)) {
        PyErr_SetString(PyExc_TypeError, "a watched global needs a module");
        return false;
    }
    return record_item(PyModule_GetDict(module), name);
}

bool BindingGuard::record_attr(PyObject *owner, PyObject *name) {
    if (PyModule_Check(owner))
        return record_global(owner, name);
    clear();
    if (!PyType_Check(owner)) {
        PyErr_SetString(PyExc_TypeError, "a watched attribute needs a module or a class");
        return false;
    }
    // Looks along the MRO and gives the raw entry, without binding descriptors: a staticmethod is
    // recorded as the staticmethod object, not as its function. Because holds() repeats this
    // lookup, adding the same name to a class earlier in the MRO breaks the guard even though the
    // old entry is still there.
    PyObject *v = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(owner), name);
    if (!v) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError, "type object '%s' has no attribute '%U'",
                         reinterpret_cast<PyTypeObject *>(owner)->tp_name, name);
        return false;
    }
    set(kClassAttr, owner, name, v);
    return true;
}

bool BindingGuard::record_attr(PyObject *owner, const char *name) {
    PyObject *key = PyUnicode_InternFromString(name);
    if (!key)
        return false;
    bool ok = record_attr(owner, key);
    // set() has taken its own reference by now, so this one can go whether recording worked or
    // not.
    Py_DECREF(key);
    return ok;
}

// kind_ may keep its old value, since holds() answers false for either kind once owner_ is null.
void BindingGuard::clear() {
    Py_CLEAR(owner_);
    Py_CLEAR(name_);
    Py_CLEAR(value_);
}

int BindingGuard::visit(visitproc visit, void *arg) const {
    Py_VISIT(owner_);
    Py_VISIT(name_);
    Py_VISIT(value_);
    return 0;
}

// Overwrites the fields without releasing what they held, so the guard must have been cleared
// first, as the record methods do.
void BindingGuard::set(Kind kind, PyObject *owner, PyObject *name, PyObject *value) {
    kind_ = kind;
    owner_ = Py_NewRef(owner);
    name_ = Py_NewRef(name);
    value_ = Py_XNewRef(value);
}

// ---------------------------------------------------------------------------
// FunctionGuard

bool FunctionGuard::record(PyObject *fn) {
    clear();
    if (!PyFunction_Check(fn)) {
        PyErr_Format(PyExc_TypeError, "%R is not a Python function", fn);
        return false;
    }
    fn_ = Py_NewRef(fn);
    // The code object, defaults and closure can each be replaced on a live function, so they are
    // held separately. Holding them also keeps their addresses from being reused by a replacement,
    // which would fool a pointer comparison.
    code_ = Py_NewRef(PyFunction_GET_CODE(fn));
    defaults_ = Py_XNewRef(PyFunction_GET_DEFAULTS(fn));
    kwdefaults_ = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(fn));
    if (kwdefaults_) {
        // The dict can be changed in place: its items are what counts.
        kwdefaults_items_ = PyDict_Copy(kwdefaults_);
        if (!kwdefaults_items_)
            return false;
    }
    if (PyObject *closure = PyFunction_GET_CLOSURE(fn)) {
        cells_ = PyTuple_New(PyTuple_GET_SIZE(closure));
        if (!cells_)
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
            // A cell's content can be rebound while the closure tuple stays the same, so the
            // contents are recorded next to the cells. An empty cell is stored as None, and
            // unchanged() maps it in the same way.
            PyObject *content = PyCell_GET(PyTuple_GET_ITEM(closure, i));
            PyTuple_SET_ITEM(cells_, i, Py_NewRef(content ? content : Py_None));
        }
        // Set after cells_ is filled, so a non-null closure_ means that unchanged() can index
        // cells_ up to the closure's size.
        closure_ = Py_NewRef(closure);
    }
    return true;
}

// Compares pointers throughout and calls no __eq__. The replaceable parts come first; the keyword
// defaults' items and the cell contents are looked at only when those still match.
bool FunctionGuard::unchanged() const noexcept {
    if (!fn_ || PyFunction_GET_CODE(fn_) != code_ || PyFunction_GET_DEFAULTS(fn_) != defaults_ ||
        PyFunction_GET_KW_DEFAULTS(fn_) != kwdefaults_ || PyFunction_GET_CLOSURE(fn_) != closure_)
        return false;
    if (kwdefaults_ && !same_dict(kwdefaults_, kwdefaults_items_))
        return false;
    if (closure_)
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure_); ++i) {
            PyObject *content = PyCell_GET(PyTuple_GET_ITEM(closure_, i));
            if ((content ? content : Py_None) != PyTuple_GET_ITEM(cells_, i))
                return false;
        }
    return true;
}

void FunctionGuard::clear() {
    Py_CLEAR(fn_);
    Py_CLEAR(code_);
    Py_CLEAR(defaults_);
    Py_CLEAR(kwdefaults_);
    Py_CLEAR(kwdefaults_items_);
    Py_CLEAR(closure_);
    Py_CLEAR(cells_);
}

int FunctionGuard::visit(visitproc visit, void *arg) const {
    Py_VISIT(fn_);
    Py_VISIT(code_);
    Py_VISIT(defaults_);
    Py_VISIT(kwdefaults_);
    Py_VISIT(kwdefaults_items_);
    Py_VISIT(closure_);
    Py_VISIT(cells_);
    return 0;
}

// ---------------------------------------------------------------------------
// PropertyGuard

namespace {

// prop.fget: a member of the exact property type, so no Python code runs.
PyObject *read_fget(PyObject *prop) {
    PyObject *name = common_names.fget;
    if (!name) {
        PyErr_SetString(PyExc_SystemError, "kivra::init_common() was not called");
        return nullptr;
    }
    return PyObject_GenericGetAttr(prop, name);
}

}  // namespace

bool PropertyGuard::record(PyObject *prop) {
    clear();
    if (!Py_IS_TYPE(prop, &PyProperty_Type)) {
        PyErr_Format(PyExc_TypeError, "%R is not a property", prop);
        return false;
    }
    PyObject *fget = read_fget(prop);
    if (!fget)
        return false;
    prop_ = Py_NewRef(prop);
    // Takes over the new reference from read_fget(), so there is no matching decref. A property
    // without a getter yields None here, which getter_.record() then refuses with TypeError.
    fget_ = fget;
    return getter_.record(fget);
}

bool PropertyGuard::unchanged() const noexcept {
    if (!prop_)
        return false;
    PyObject *now = read_fget(prop_);
    if (!now) {
        PyErr_Clear();
        return false;
    }
    // Only the address is used after this release. fget_ keeps the recorded getter alive, so no
    // other object can have that address.
    Py_DECREF(now);
    return now == fget_ && getter_.unchanged();
}

void PropertyGuard::clear() {
    Py_CLEAR(prop_);
    Py_CLEAR(fget_);
    getter_.clear();
}

int PropertyGuard::visit(visitproc visit, void *arg) const {
    Py_VISIT(prop_);
    Py_VISIT(fget_);
    return getter_.visit(visit, arg);
}

// ---------------------------------------------------------------------------
// ContentsGuard

bool ContentsGuard::record(PyObject *container, bool others_allowed) {
    clear();
    // Extra entries can be allowed for a dict only; for a list the flag is dropped and the length
    // must match exactly.
    others_allowed_ = others_allowed && PyDict_Check(container);
    if (PyDict_Check(container))
        copy_ = PyDict_Copy(container);
    else if (PyList_Check(container))
        copy_ = PyList_AsTuple(container);
    else {
        PyErr_Format(PyExc_TypeError, "%R is neither a dict nor a list", container);
        return false;
    }
    if (!copy_)
        return false;
    // Set last: when the copy failed, container_ stays null and unchanged() answers false.
    container_ = Py_NewRef(container);
    return true;
}

bool ContentsGuard::unchanged() const noexcept {
    if (!container_)
        return false;
    // The type of the copy tells what was recorded: a tuple stands for a list, a dict for a dict.
    if (PyTuple_Check(copy_)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(copy_);
        if (PyList_GET_SIZE(container_) != n)
            return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_GET_ITEM(container_, i) != PyTuple_GET_ITEM(copy_, i))
                return false;
        return true;
    }
    // With recorded keys a and b and a third one added since, 3 < 2 is false, so the recorded keys
    // are still compared and the guard can hold when others are allowed. Otherwise 3 != 2 ends the
    // check here.
    if (others_allowed_ ? PyDict_GET_SIZE(container_) < PyDict_GET_SIZE(copy_)
                        : PyDict_GET_SIZE(container_) != PyDict_GET_SIZE(copy_))
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(copy_, &pos, &k, &v))
        if (dict_peek(container_, k) != v)
            return false;
    return true;
}

void ContentsGuard::clear() {
    Py_CLEAR(container_);
    Py_CLEAR(copy_);
    others_allowed_ = false;
}

int ContentsGuard::visit(visitproc visit, void *arg) const {
    Py_VISIT(container_);
    Py_VISIT(copy_);
    return 0;
}

// ---------------------------------------------------------------------------
// GuardSet

template <typename Self, typename F>
void GuardSet::each_list(Self &self, F &&f) {
    // Self is deduced, so the same walk serves const callers such as size() and visit() and the
    // mutating ones, check() and clear().
    f(self.bindings_);
    f(self.classes_);
    f(self.functions_);
    f(self.properties_);
    f(self.contents_);
}

// Builds the guard in place at the end of the deque and then records into it. Adding or removing
// at the end of a deque leaves the other elements where they are, so guard pointers handed out
// earlier stay valid.
template <typename G, typename Record>
G *GuardSet::keep(std::deque<G> &list, Record record) {
    checked_at_ = 0;  // a new fact, not checked yet
    try {
        list.emplace_back();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return nullptr;
    }
    if (!record(list.back())) {
        // The guards have no destructor that releases references, so removing a half-recorded one
        // without clearing it would leak what it holds.
        list.back().clear();
        list.pop_back();
        return nullptr;
    }
    return &list.back();
}

ClassGuard *GuardSet::add_class(PyTypeObject *tp) {
    return keep(classes_, [&](ClassGuard &g) { return g.record(tp); });
}

ClassGuard *GuardSet::add_class(PyObject *tp) {
    if (!PyType_Check(tp)) {
        PyErr_Format(PyExc_TypeError, "%R is not a class", tp);
        return nullptr;
    }
    return add_class(reinterpret_cast<PyTypeObject *>(tp));
}

BindingGuard *GuardSet::add_item(PyObject *dict, PyObject *key) {
    return keep(bindings_, [&](BindingGuard &g) { return g.record_item(dict, key); });
}

BindingGuard *GuardSet::add_absent(PyObject *dict, PyObject *key) {
    return keep(bindings_, [&](BindingGuard &g) { return g.record_absent(dict, key); });
}

BindingGuard *GuardSet::add_global(PyObject *module, PyObject *name) {
    return keep(bindings_, [&](BindingGuard &g) { return g.record_global(module, name); });
}

BindingGuard *GuardSet::add_attr(PyObject *owner, PyObject *name) {
    return keep(bindings_, [&](BindingGuard &g) { return g.record_attr(owner, name); });
}

BindingGuard *GuardSet::add_attr(PyObject *owner, const char *name) {
    return keep(bindings_, [&](BindingGuard &g) { return g.record_attr(owner, name); });
}

FunctionGuard *GuardSet::add_function(PyObject *fn) {
    return keep(functions_, [&](FunctionGuard &g) { return g.record(fn); });
}

PropertyGuard *GuardSet::add_property(PyObject *prop) {
    return keep(properties_, [&](PropertyGuard &g) { return g.record(prop); });
}

ContentsGuard *GuardSet::add_contents(PyObject *container, bool others_allowed) {
    return keep(contents_, [&](ContentsGuard &g) { return g.record(container, others_allowed); });
}

bool GuardSet::add_module_code(PyObject *module) {
    if (!names_ready())
        return false;
    if (!PyModule_Check(module)) {
        PyErr_Format(PyExc_TypeError, "%R is not a module", module);
        return false;
    }
    PyObject *dict = PyModule_GetDict(module);
    // The namespace dict is the key here, and add_contents() below keeps it alive, so its address
    // stays its own.
    if (!first_time(dict))
        return true;
    // Every global stays bound as it is; a new one matters only where it
    // shadows a builtin the code reads (guarded with those reads).
    if (!add_contents(dict, true))
        return false;
    PyObject *module_name = PyModule_GetNameObject(module);
    if (!module_name)
        return false;
    // The values are held by the contents guard's copy.
    PyObject *copy = contents_.back().copy();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool ok = true;
    // Walks the recorded copy instead of the live namespace, so bindings added to the module
    // meanwhile cannot upset the iteration.
    while (ok && PyDict_Next(copy, &pos, &k, &v)) {
        if (PyFunction_Check(v)) {
            // Defined here or not (a decorator's wrapper), it is what the
            // module's code calls.
            ok = add_function_code(v);
        } else if (PyType_Check(v) && !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(v),
                                                         Py_TPFLAGS_IMMUTABLETYPE)) {
            // Only a class whose own __module__ entry names this module is walked. An imported
            // class is still pinned as a global by the contents guard, but its methods are not
            // recorded through this module.
            PyObject *owner =
                dict_peek(reinterpret_cast<PyTypeObject *>(v)->tp_dict, common_names.dunder_module);
            if (owner && PyUnicode_Check(owner)) {
                // -1 means either "sorts before" or an error, hence the PyErr_Occurred() test.
                // Comparing "a" with "b" gives -1 with no exception set, and the class is simply
                // skipped.
                int same = PyUnicode_Compare(owner, module_name);
                if (same == -1 && PyErr_Occurred())
                    ok = false;
                else if (same == 0)
                    ok = add_class_code(reinterpret_cast<PyTypeObject *>(v));
            }
        }
    }
    Py_DECREF(module_name);
    return ok;
}

bool GuardSet::add_class_code(PyTypeObject *tp) {
    if (!names_ready())
        return false;
    if (!first_time(reinterpret_cast<PyObject *>(tp)))
        return true;
    ClassGuard *g = add_class(tp);
    if (!g)
        return false;
    // The guard just added checks the metaclass, which is all an immutable class needs.
    if (PyType_HasFeature(tp, Py_TPFLAGS_IMMUTABLETYPE))
        return true;
    PyObject *mro = tp->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto *c = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (c != tp && !PyType_HasFeature(c, Py_TPFLAGS_IMMUTABLETYPE)) {
            // Each mutable base goes through this same method and gets a guard of its own. A base
            // shared by several classes is walked once, because first_time() stops the second
            // visit.
            if (!add_class_code(c))
                return false;
            continue;
        }
        if (c != tp)
            continue;
        // Its own namespace, as recorded (held by the class guard).
        PyObject *ns = c->tp_dict;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(ns, &pos, &k, &v)) {
            if (PyFunction_Check(v)) {
                if (!add_function_code(v))
                    return false;
            } else if (Py_IS_TYPE(v, &PyStaticMethod_Type) || Py_IS_TYPE(v, &PyClassMethod_Type)) {
                // The wrapper may hold something other than a Python function, such as a builtin;
                // that has no code to record and is passed over.
                PyObject *fn = PyObject_GetAttr(v, common_names.dunder_func);
                if (!fn)
                    return false;
                bool ok = !PyFunction_Check(fn) || add_function_code(fn);
                Py_DECREF(fn);
                if (!ok)
                    return false;
            } else if (Py_IS_TYPE(v, &PyProperty_Type) && first_time(v)) {
                PyObject *fget = PyObject_GetAttr(v, common_names.fget);
                if (!fget)
                    return false;
                // add_property() refuses a getter that is not a Python function, so such a
                // property is left to the class guard, which pins the property object itself. The
                // property keeps its getter alive after the release below.
                bool python_getter = PyFunction_Check(fget);
                Py_DECREF(fget);
                if (python_getter && (!add_property(v) || !add_function_code(fget)))
                    return false;
            }
        }
    }
    return true;
}

bool GuardSet::add_function_code(PyObject *fn) {
    if (!names_ready())
        return false;
    if (!PyFunction_Check(fn)) {
        PyErr_Format(PyExc_TypeError, "%R is not a Python function", fn);
        return false;
    }
    // The function is marked as seen before its closure is followed, so an inner function that
    // refers to itself through its own cell does not recurse forever.
    if (!first_time(fn))
        return true;
    FunctionGuard *g = add_function(fn);
    if (!g)
        return false;
    if (PyObject *closure = PyFunction_GET_CLOSURE(fn))
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(closure); ++i) {
            PyObject *content = PyCell_GET(PyTuple_GET_ITEM(closure, i));
            if (content && PyFunction_Check(content) && !add_function_code(content))
                return false;
        }
    PyObject *globals = PyFunction_GET_GLOBALS(fn);
    // The __builtins__ entry of a namespace may be the builtins module or its dict; both are
    // brought down to the dict.
    PyObject *builtins = dict_peek(globals, common_names.dunder_builtins);
    if (builtins && PyModule_Check(builtins))
        builtins = PyModule_GetDict(builtins);
    if (!builtins || !PyDict_Check(builtins))
        return true;  // the host then uses its own, which the caller may guard
    return add_builtin_reads(PyFunction_GET_CODE(fn), globals, builtins);
}

// Flattened: every guard's check inlined into the loops, as when the whole
// check was in the header (the nodes make it at every call outside a Scope).
[[gnu::flatten]] bool GuardSet::check(bool cache) noexcept {
    bool ok = true;
    // The return leaves the lambda for one list only. With ok already false, each later list stops
    // at its first guard without calling holds(). A set with no guards is intact.
    each_list(*this, [&ok](auto &list) {
        for (auto &g : list)
            if (!ok || !g.holds()) {
                ok = false;
                return;
            }
    });
    // Only a success is kept: a broken fact is looked at again, so that
    // a class set back as it was gets its fast path back.
    checked_at_ = ok && cache ? detail::epoch : 0;
    return ok;
}

std::size_t GuardSet::size() const {
    std::size_t n = 0;
    each_list(*this, [&n](const auto &list) { n += list.size(); });
    return n;
}

void GuardSet::clear() {
    checked_at_ = 0;
    each_list(*this, [](auto &list) {
        for (auto &g : list)
            g.clear();
        list.clear();
    });
}

// Keeps the first nonzero result and visits nothing after it, as a traverse function must.
int GuardSet::visit(visitproc visit, void *arg) const {
    int r = 0;
    each_list(*this, [&](const auto &list) {
        for (const auto &g : list)
            if (!r)
                r = g.visit(visit, arg);
    });
    return r;
}

// Stores bare addresses and takes no reference, so an entry identifies its object only while
// something else, such as a guard, keeps that object alive.
bool GuardSet::first_time(PyObject *o) {
    try {
        return seen_.insert(o).second;
    } catch (const std::bad_alloc &) {
        return true;  // recorded twice at worst
    }
}

bool GuardSet::first_time(PyObject *dict, PyObject *name) {
    try {
        return names_seen_.insert({dict, name}).second;
    } catch (const std::bad_alloc &) {
        return true;
    }
}

// co_names also lists attribute names, so code that only reads x.id still gets the builtin id
// guarded. That can turn a fast path off needlessly, but does not miss a read.
bool GuardSet::add_builtin_reads(PyObject *code, PyObject *globals, PyObject *builtins) {
    PyObject *names = PyObject_GetAttr(code, common_names.co_names);
    PyObject *consts = names ? PyObject_GetAttr(code, common_names.co_consts) : nullptr;
    bool ok = consts && PyTuple_Check(names) && PyTuple_Check(consts);
    for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(names); ++i) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        // A name found in the globals is not read from the builtins, and a name found in neither
        // has no binding to pin.
        if (!PyUnicode_CheckExact(name) || dict_peek(globals, name) || !dict_peek(builtins, name))
            continue;
        // Bound as now in the builtins, and no global of the same name.
        if (first_time(builtins, name))
            ok = add_item(builtins, name);
        // The two facts are counted per dict: when two modules sharing one builtins dict both read
        // len, that makes one item guard on the builtins and two absence guards, one for each
        // module's globals.
        if (ok && first_time(globals, name))
            ok = add_absent(globals, name);
    }
    // Lambdas and inner functions keep their code among the constants of the enclosing code. They
    // run with the same globals, so the same two dicts are passed down.
    for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(consts); ++i) {
        PyObject *c = PyTuple_GET_ITEM(consts, i);
        if (PyCode_Check(c))
            ok = add_builtin_reads(c, globals, builtins);
    }
    Py_XDECREF(names);
    Py_XDECREF(consts);
    return ok;
}

}  // namespace kivra::guard
