// Guards of the fast paths: the facts, recorded at import, that a native
// route relies on to give exactly what the generic route would give.
//
// Contract
//  - A fast path runs only while every fact it relies on still holds. Each
//    fact is recorded once (at the module's import) and checked before the
//    fast path starts and again after every call that can run Python code.
//  - The facts:
//      ClassGuard     a class as recorded: the same metaclass, bases and
//                     method resolution order, and the same objects under the
//                     same names in the namespace of every class along that
//                     order. Checked by the class's version tag first; a new
//                     tag makes it compare the namespaces, so a class set back
//                     as it was is recognised again (the new tag is adopted),
//                     and a tag once found changed is remembered so that a
//                     changed class costs one comparison, not one per check.
//                     A `__slotnames__` entry (cached by copy and pickle) is
//                     no change.
//      BindingGuard   a name still bound to the same object: a module global,
//                     a dict item, an attribute of a module or class (read
//                     along the MRO as the host's method lookup does), or a
//                     name known to be absent.
//      FunctionGuard  a Python function still running the same code with the
//                     same defaults, keyword defaults and closure contents.
//      PropertyGuard  a property (an exact `property`) still reading through
//                     the same getter, whose function is guarded as above.
//      ContentsGuard  a dict or list (a table the generic route reads) still
//                     holding the same objects: the same keys mapped to the
//                     same values (and no others, unless allowed), or the
//                     same items in the same order.
//  - Every guard answers holds() (its own check, under its own name as well:
//    unchanged() or, for a binding, holds()).
//  - GuardSet holds a set of such facts and checks them at once (intact()). Its
//    add_module_code / add_class_code / add_function_code record everything of
//    a module, class or function that a generic route running that code
//    depends on: the module's namespace (every global still bound as it was;
//    a new one only where it shadows a builtin the code reads), each class
//    defined there with the code of its methods and properties (bases
//    included), and each function's code, the functions its closure holds and
//    the builtins its code may read.
//  - Checking never raises and never runs Python code: an error inside a check
//    is cleared and counts as "does not hold". Call the checks with no
//    exception set.
//  - Recording returns false with the host's exception set when the fact
//    cannot be recorded (the fast path should then stay off).
//  - References: every guard holds strong references to what it recorded. The
//    guards live in a module's state for the life of the process: they let go
//    of their references only in clear(), never in a destructor, because a
//    static destructor runs after the interpreter is gone. visit() reports
//    them to a traverse function.
//  - Outcome is the one result type of every fast path: done (with a new
//    reference to the value, or none), declined (no exception set; the generic
//    route must run, so a fast path declines only while no Python code has run
//    yet), or error (the host's exception set, to be passed on as the generic
//    route would raise it). Nothing is thrown across the C API: run_fast()
//    turns a C++ exception escaping a fast path into an error outcome.
//  - Routes counts, per fast path, how many calls took the native route and how
//    many the generic one, for tests to read through a private module function;
//    nothing else reads it. Counting a generic route also counts as
//    python_may_have_run(): the generic route is Python code.
//  - Inside a Scope (one run of a fast path, from its entry from Python to its
//    return), a GuardSet found intact is not checked again until
//    python_may_have_run() says that Python code may have run since: the fast
//    path calls it after (or right before, with no check between) every call
//    that can run Python code, as it already must to know that it may no
//    longer decline. Facts change only when Python code runs, and entering or
//    leaving a Scope counts as such a moment, so a check inside one costs a
//    comparison until then. Outside every Scope each check is made in full.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <deque>
#include <initializer_list>
#include <new>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kivra::guard {

// ---------------------------------------------------------------------------
// Moments at which Python code may have run

namespace detail {
// Changes at every such moment; a GuardSet found intact at one value of it
// stays intact while it keeps that value (inside a Scope).
inline unsigned long long epoch = 1;
// Scopes open on this thread: caching is sound only inside one, where every
// call that can run Python code is followed by python_may_have_run().
inline thread_local int scopes = 0;
}  // namespace detail

inline void python_may_have_run() noexcept { ++detail::epoch; }

// One run of a fast path. Python code ran before it was entered (the caller)
// and runs after it is left, on this thread or another one that took the GIL
// meanwhile: both are moments of their own.
class Scope {
public:
    Scope() noexcept {
        ++detail::scopes;
        python_may_have_run();
    }
    ~Scope() {
        --detail::scopes;
        python_may_have_run();
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;
};

// ---------------------------------------------------------------------------
// Version tags

// A class's version tag is replaced whenever the class or one of its bases is
// modified, and a tag is never handed out twice, so an unchanged valid tag
// proves an unchanged class. The current tag, assigning one when the class has
// none; 0 when none can be assigned (the class then counts as changed).
inline unsigned version_tag(PyTypeObject *tp) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Type_AssignVersionTag(tp))
        return 0;
    return tp->tp_version_tag;
#else
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        // A cached method lookup assigns the tag (any cacheable name will do).
        static PyObject *probe = PyUnicode_InternFromString("__class__");
        if (!probe) {
            PyErr_Clear();
            return 0;
        }
        (void) _PyType_Lookup(tp, probe);
        if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG))
            return 0;
    }
    return tp->tp_version_tag;
#endif
}

// dict[key] as a borrowed reference, nullptr when absent; an error in the
// lookup is cleared and reads as absent.
inline PyObject *dict_peek(PyObject *dict, PyObject *key) noexcept {
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred())
        PyErr_Clear();
    return v;
}

namespace detail {

inline PyObject *slotnames_name() {
    static PyObject *name = PyUnicode_InternFromString("__slotnames__");
    return name;
}

// The same objects under the same names, ignoring __slotnames__.
inline bool same_namespace(PyObject *now, PyObject *then) noexcept {
    if (!now || !PyDict_Check(now))
        return false;
    PyObject *slotnames = slotnames_name();
    if (!slotnames) {
        PyErr_Clear();
        return false;
    }
    auto size = [slotnames](PyObject *d) {
        return PyDict_GET_SIZE(d) - (dict_peek(d, slotnames) ? 1 : 0);
    };
    if (size(now) != size(then))
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(then, &pos, &k, &v))
        if (k != slotnames && dict_peek(now, k) != v)
            return false;
    return true;
}

#define KIVRA_GUARD_KEY(fn, text)                         \
    inline PyObject *fn() {                               \
        static PyObject *key = PyUnicode_InternFromString(text); \
        return key;                                       \
    }
KIVRA_GUARD_KEY(module_name_key, "__module__")
KIVRA_GUARD_KEY(builtins_key, "__builtins__")
KIVRA_GUARD_KEY(func_key, "__func__")
KIVRA_GUARD_KEY(fget_key, "fget")
KIVRA_GUARD_KEY(co_names_key, "co_names")
KIVRA_GUARD_KEY(co_consts_key, "co_consts")
#undef KIVRA_GUARD_KEY

// Whether the names above exist (an exception is set when not).
inline bool keys_ready() {
    return module_name_key() && builtins_key() && func_key() && fget_key() && co_names_key() &&
           co_consts_key();
}

inline bool same_items(PyObject *a, PyObject *b) noexcept {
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

}  // namespace detail

// ---------------------------------------------------------------------------
// A class unchanged

class ClassGuard {
public:
    // Records the class as it is now.
    bool record(PyTypeObject *tp) {
        clear();
        type_ = reinterpret_cast<PyTypeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(tp)));
        meta_ = Py_TYPE(tp);
        if (PyType_HasFeature(tp, Py_TPFLAGS_IMMUTABLETYPE)) {
            immutable_ = true;  // nothing about it can change
            return true;
        }
        PyObject *mro = tp->tp_mro;
        if (!mro || !PyTuple_Check(mro) || !tp->tp_bases) {
            PyErr_Format(PyExc_TypeError, "class %s cannot be watched", tp->tp_name);
            return false;
        }
        mro_ = PyTuple_GetSlice(mro, 0, PyTuple_GET_SIZE(mro));  // a copy of the items
        bases_ = PyTuple_GetSlice(tp->tp_bases, 0, PyTuple_GET_SIZE(tp->tp_bases));
        if (!mro_ || !bases_)
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro_); ++i) {
            auto *c = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro_, i));
            PyObject *copy = nullptr;
            if (!PyType_HasFeature(c, Py_TPFLAGS_IMMUTABLETYPE)) {
                if (!c->tp_dict) {
                    PyErr_Format(PyExc_TypeError, "class %s has no namespace", c->tp_name);
                    return false;
                }
                copy = PyDict_Copy(c->tp_dict);
                if (!copy)
                    return false;
            }
            namespaces_.push_back(copy);
        }
        tag_ = version_tag(tp);
        if (!tag_) {
            PyErr_Format(PyExc_RuntimeError, "class %s has no version tag", tp->tp_name);
            return false;
        }
        return true;
    }

    bool recorded() const { return type_ != nullptr; }
    PyTypeObject *type() const { return type_; }

    bool holds() noexcept { return unchanged(); }

    // Whether the class is as recorded. Never raises.
    [[gnu::always_inline]] inline bool unchanged() noexcept {
        if (immutable_)
            return Py_TYPE(type_) == meta_;
        const unsigned t = type_ ? type_->tp_version_tag : 0;
#if PY_VERSION_HEX < 0x030C0000
        // Before 3.12 a modified class may keep its old number, marked invalid.
        if (t != 0 && !PyType_HasFeature(type_, Py_TPFLAGS_VALID_VERSION_TAG))
            return revalidate();
#endif
        if (t != 0 && t == tag_ && Py_TYPE(type_) == meta_)
            return true;
        return revalidate();
    }

    void clear() {
        Py_CLEAR(type_);
        Py_CLEAR(mro_);
        Py_CLEAR(bases_);
        for (PyObject *&d : namespaces_)
            Py_CLEAR(d);
        namespaces_.clear();
        meta_ = nullptr;
        tag_ = modified_tag_ = 0;
        immutable_ = false;
    }

    int visit(visitproc visit, void *arg) const {
        Py_VISIT(reinterpret_cast<PyObject *>(type_));
        Py_VISIT(mro_);
        Py_VISIT(bases_);
        for (PyObject *d : namespaces_)
            Py_VISIT(d);
        return 0;
    }

private:
    bool revalidate() noexcept {
        if (!type_ || Py_TYPE(type_) != meta_)
            return false;
        const unsigned now = version_tag(type_);
        if (now == 0 || now == modified_tag_)
            return false;
        if (now == tag_)
            return true;
        bool same = detail::same_items(type_->tp_mro, mro_) &&
                    detail::same_items(type_->tp_bases, bases_);
        for (std::size_t i = 0; same && i < namespaces_.size(); ++i) {
            if (!namespaces_[i])
                continue;
            auto *c = reinterpret_cast<PyTypeObject *>(
                PyTuple_GET_ITEM(mro_, static_cast<Py_ssize_t>(i)));
            same = detail::same_namespace(c->tp_dict, namespaces_[i]);
        }
        (same ? tag_ : modified_tag_) = now;
        return same;
    }

    PyTypeObject *type_ = nullptr;
    PyTypeObject *meta_ = nullptr;  // identity only (held through type_)
    PyObject *mro_ = nullptr;       // the MRO's items as recorded
    PyObject *bases_ = nullptr;
    std::vector<PyObject *> namespaces_;  // per MRO class; nullptr: immutable class
    unsigned tag_ = 0;           // a tag under which the class is as recorded
    unsigned modified_tag_ = 0;  // a tag under which it is known not to be
    bool immutable_ = false;
};

// ---------------------------------------------------------------------------
// A name still bound to the same object

class BindingGuard {
public:
    // dict[key] as it is now (absent: KeyError).
    bool record_item(PyObject *dict, PyObject *key) {
        clear();
        if (!PyDict_Check(dict)) {
            PyErr_SetString(PyExc_TypeError, "a watched item needs a dict");
            return false;
        }
        PyObject *v = PyDict_GetItemWithError(dict, key);
        if (!v) {
            if (!PyErr_Occurred())
                PyErr_SetObject(PyExc_KeyError, key);
            return false;
        }
        set(kItem, dict, key, v);
        return true;
    }

    // A name that must stay absent from dict.
    bool record_absent(PyObject *dict, PyObject *key) {
        clear();
        if (!PyDict_Check(dict)) {
            PyErr_SetString(PyExc_TypeError, "a watched item needs a dict");
            return false;
        }
        PyObject *v = PyDict_GetItemWithError(dict, key);
        if (v || PyErr_Occurred()) {
            if (v)
                PyErr_Format(PyExc_RuntimeError, "%R is bound", key);
            return false;
        }
        set(kItem, dict, key, nullptr);
        return true;
    }

    // A module's global (an item of its namespace).
    bool record_global(PyObject *module, PyObject *name) {
        if (!PyModule_Check(module)) {
            PyErr_SetString(PyExc_TypeError, "a watched global needs a module");
            return false;
        }
        return record_item(PyModule_GetDict(module), name);
    }

    // owner.name for a module (its global) or a class (found along its MRO, as
    // the host finds a method of an instance).
    bool record_attr(PyObject *owner, PyObject *name) {
        if (PyModule_Check(owner))
            return record_global(owner, name);
        clear();
        if (!PyType_Check(owner)) {
            PyErr_SetString(PyExc_TypeError, "a watched attribute needs a module or a class");
            return false;
        }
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

    // The same with a name given as text (interned).
    template <typename Record>
    bool record_named(Record record, PyObject *owner, const char *name) {
        PyObject *key = PyUnicode_InternFromString(name);
        if (!key)
            return false;
        bool ok = (this->*record)(owner, key);
        Py_DECREF(key);
        return ok;
    }

    // Whether the name still holds the recorded object. Never raises.
    [[gnu::always_inline]] inline bool holds() const noexcept {
        if (kind_ == kItem)
            return owner_ && dict_peek(owner_, name_) == value_;
        return owner_ && _PyType_Lookup(reinterpret_cast<PyTypeObject *>(owner_), name_) == value_;
    }

    // The object recorded (borrowed: the guard holds it); nullptr for absent.
    PyObject *value() const { return value_; }
    PyObject *owner() const { return owner_; }
    PyObject *name() const { return name_; }

    void clear() {
        Py_CLEAR(owner_);
        Py_CLEAR(name_);
        Py_CLEAR(value_);
    }

    int visit(visitproc visit, void *arg) const {
        Py_VISIT(owner_);
        Py_VISIT(name_);
        Py_VISIT(value_);
        return 0;
    }

private:
    enum Kind : unsigned char { kItem, kClassAttr };

    void set(Kind kind, PyObject *owner, PyObject *name, PyObject *value) {
        kind_ = kind;
        owner_ = Py_NewRef(owner);
        name_ = Py_NewRef(name);
        value_ = Py_XNewRef(value);
    }

    Kind kind_ = kItem;
    PyObject *owner_ = nullptr;  // dict or class
    PyObject *name_ = nullptr;
    PyObject *value_ = nullptr;
};

// ---------------------------------------------------------------------------
// A function's code unchanged

class FunctionGuard {
public:
    bool record(PyObject *fn) {
        clear();
        if (!PyFunction_Check(fn)) {
            PyErr_Format(PyExc_TypeError, "%R is not a Python function", fn);
            return false;
        }
        fn_ = Py_NewRef(fn);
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
                PyObject *content = PyCell_GET(PyTuple_GET_ITEM(closure, i));
                PyTuple_SET_ITEM(cells_, i, Py_NewRef(content ? content : Py_None));
            }
            closure_ = Py_NewRef(closure);
        }
        return true;
    }

    bool recorded() const { return fn_ != nullptr; }
    PyObject *function() const { return fn_; }

    bool holds() const noexcept { return unchanged(); }

    // Never raises.
    bool unchanged() const noexcept {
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

    void clear() {
        Py_CLEAR(fn_);
        Py_CLEAR(code_);
        Py_CLEAR(defaults_);
        Py_CLEAR(kwdefaults_);
        Py_CLEAR(kwdefaults_items_);
        Py_CLEAR(closure_);
        Py_CLEAR(cells_);
    }

    int visit(visitproc visit, void *arg) const {
        Py_VISIT(fn_);
        Py_VISIT(code_);
        Py_VISIT(defaults_);
        Py_VISIT(kwdefaults_);
        Py_VISIT(kwdefaults_items_);
        Py_VISIT(closure_);
        Py_VISIT(cells_);
        return 0;
    }

private:
    static bool same_dict(PyObject *now, PyObject *then) noexcept {
        if (PyDict_GET_SIZE(now) != PyDict_GET_SIZE(then))
            return false;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(then, &pos, &k, &v))
            if (dict_peek(now, k) != v)
                return false;
        return true;
    }

    PyObject *fn_ = nullptr, *code_ = nullptr, *defaults_ = nullptr, *kwdefaults_ = nullptr,
             *kwdefaults_items_ = nullptr, *closure_ = nullptr, *cells_ = nullptr;
};

// ---------------------------------------------------------------------------
// A property unchanged

class PropertyGuard {
public:
    // prop must be an exact property whose getter is a Python function.
    bool record(PyObject *prop) {
        clear();
        if (!Py_IS_TYPE(prop, &PyProperty_Type)) {
            PyErr_Format(PyExc_TypeError, "%R is not a property", prop);
            return false;
        }
        PyObject *fget = read_fget(prop);
        if (!fget)
            return false;
        prop_ = Py_NewRef(prop);
        fget_ = fget;
        return getter_.record(fget);
    }

    PyObject *property() const { return prop_; }
    PyObject *getter() const { return fget_; }

    bool holds() const noexcept { return unchanged(); }

    // A property can be re-initialised in place: its getter is read again.
    // Never raises.
    bool unchanged() const noexcept {
        if (!prop_)
            return false;
        PyObject *now = read_fget(prop_);
        if (!now) {
            PyErr_Clear();
            return false;
        }
        Py_DECREF(now);
        return now == fget_ && getter_.unchanged();
    }

    void clear() {
        Py_CLEAR(prop_);
        Py_CLEAR(fget_);
        getter_.clear();
    }

    int visit(visitproc visit, void *arg) const {
        Py_VISIT(prop_);
        Py_VISIT(fget_);
        return getter_.visit(visit, arg);
    }

private:
    static PyObject *read_fget(PyObject *prop) {
        static PyObject *name = PyUnicode_InternFromString("fget");
        if (!name)
            return nullptr;
        // A member of the exact property type: no Python code runs.
        return PyObject_GenericGetAttr(prop, name);
    }

    PyObject *prop_ = nullptr, *fget_ = nullptr;
    FunctionGuard getter_;
};

// ---------------------------------------------------------------------------
// A table's contents unchanged

class ContentsGuard {
public:
    // container: a dict (its items are recorded) or a list (its items, in order).
    // With others_allowed, a dict may gain items (a module namespace that a
    // submodule import or a warning adds to): the recorded ones must stay.
    bool record(PyObject *container, bool others_allowed = false) {
        clear();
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
        container_ = Py_NewRef(container);
        return true;
    }

    PyObject *container() const { return container_; }
    // The contents as recorded: a dict, or a tuple of a list's items.
    PyObject *copy() const { return copy_; }

    bool holds() const noexcept { return unchanged(); }

    // Never raises.
    bool unchanged() const noexcept {
        if (!container_)
            return false;
        if (PyTuple_Check(copy_)) {
            const Py_ssize_t n = PyTuple_GET_SIZE(copy_);
            if (PyList_GET_SIZE(container_) != n)
                return false;
            for (Py_ssize_t i = 0; i < n; ++i)
                if (PyList_GET_ITEM(container_, i) != PyTuple_GET_ITEM(copy_, i))
                    return false;
            return true;
        }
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

    void clear() {
        Py_CLEAR(container_);
        Py_CLEAR(copy_);
        others_allowed_ = false;
    }

    int visit(visitproc visit, void *arg) const {
        Py_VISIT(container_);
        Py_VISIT(copy_);
        return 0;
    }

private:
    PyObject *container_ = nullptr;
    PyObject *copy_ = nullptr;  // a dict copy, or a tuple of the list's items
    bool others_allowed_ = false;
};

// ---------------------------------------------------------------------------
// A set of facts, checked at once

class GuardSet {
public:
    // Each add_ records a fact and keeps it (references to the guards stay
    // valid as more are added). Returns nullptr with an exception set when it
    // cannot be recorded.
    ClassGuard *add_class(PyTypeObject *tp) { return keep(classes_, [&](ClassGuard &g) { return g.record(tp); }); }
    ClassGuard *add_class(PyObject *tp) {
        if (!PyType_Check(tp)) {
            PyErr_Format(PyExc_TypeError, "%R is not a class", tp);
            return nullptr;
        }
        return add_class(reinterpret_cast<PyTypeObject *>(tp));
    }
    BindingGuard *add_item(PyObject *dict, PyObject *key) {
        return keep(bindings_, [&](BindingGuard &g) { return g.record_item(dict, key); });
    }
    BindingGuard *add_absent(PyObject *dict, PyObject *key) {
        return keep(bindings_, [&](BindingGuard &g) { return g.record_absent(dict, key); });
    }
    BindingGuard *add_global(PyObject *module, PyObject *name) {
        return keep(bindings_, [&](BindingGuard &g) { return g.record_global(module, name); });
    }
    BindingGuard *add_attr(PyObject *owner, PyObject *name) {
        return keep(bindings_, [&](BindingGuard &g) { return g.record_attr(owner, name); });
    }
    BindingGuard *add_attr(PyObject *owner, const char *name) {
        return keep(bindings_, [&](BindingGuard &g) {
            return g.record_named(&BindingGuard::record_attr, owner, name);
        });
    }
    FunctionGuard *add_function(PyObject *fn) {
        return keep(functions_, [&](FunctionGuard &g) { return g.record(fn); });
    }
    PropertyGuard *add_property(PyObject *prop) {
        return keep(properties_, [&](PropertyGuard &g) { return g.record(prop); });
    }
    ContentsGuard *add_contents(PyObject *container, bool others_allowed = false) {
        return keep(contents_,
                    [&](ContentsGuard &g) { return g.record(container, others_allowed); });
    }

    // Everything a generic route running this code depends on (see the
    // contract above). Each object is recorded once, however often it is met.
    // False with an exception set when something cannot be recorded.
    bool add_module_code(PyObject *module) {
        if (!detail::keys_ready())
            return false;
        if (!PyModule_Check(module)) {
            PyErr_Format(PyExc_TypeError, "%R is not a module", module);
            return false;
        }
        PyObject *dict = PyModule_GetDict(module);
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
        while (ok && PyDict_Next(copy, &pos, &k, &v)) {
            if (PyFunction_Check(v)) {
                // Defined here or not (a decorator's wrapper), it is what the
                // module's code calls.
                ok = add_function_code(v);
            } else if (PyType_Check(v) &&
                       !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(v),
                                          Py_TPFLAGS_IMMUTABLETYPE)) {
                PyObject *owner = dict_peek(reinterpret_cast<PyTypeObject *>(v)->tp_dict,
                                            detail::module_name_key());
                if (owner && PyUnicode_Check(owner)) {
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

    // The class (its whole MRO, see ClassGuard) and the code of the functions,
    // static and class methods and property getters along its MRO.
    bool add_class_code(PyTypeObject *tp) {
        if (!detail::keys_ready())
            return false;
        if (!first_time(reinterpret_cast<PyObject *>(tp)))
            return true;
        ClassGuard *g = add_class(tp);
        if (!g)
            return false;
        if (PyType_HasFeature(tp, Py_TPFLAGS_IMMUTABLETYPE))
            return true;
        PyObject *mro = tp->tp_mro;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
            auto *c = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
            if (c != tp && !PyType_HasFeature(c, Py_TPFLAGS_IMMUTABLETYPE)) {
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
                } else if (Py_IS_TYPE(v, &PyStaticMethod_Type) ||
                           Py_IS_TYPE(v, &PyClassMethod_Type)) {
                    PyObject *fn = PyObject_GetAttr(v, detail::func_key());
                    if (!fn)
                        return false;
                    bool ok = !PyFunction_Check(fn) || add_function_code(fn);
                    Py_DECREF(fn);
                    if (!ok)
                        return false;
                } else if (Py_IS_TYPE(v, &PyProperty_Type) && first_time(v)) {
                    PyObject *fget = PyObject_GetAttr(v, detail::fget_key());
                    if (!fget)
                        return false;
                    bool python_getter = PyFunction_Check(fget);
                    Py_DECREF(fget);
                    if (python_getter && (!add_property(v) || !add_function_code(fget)))
                        return false;
                }
            }
        }
        return true;
    }

    // The function's code, defaults and closure (see FunctionGuard), the
    // functions its closure holds, and the builtins its code may read (any
    // name of its code that is a builtin and not a global of its own).
    bool add_function_code(PyObject *fn) {
        if (!detail::keys_ready())
            return false;
        if (!PyFunction_Check(fn)) {
            PyErr_Format(PyExc_TypeError, "%R is not a Python function", fn);
            return false;
        }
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
        PyObject *builtins = dict_peek(globals, detail::builtins_key());
        if (builtins && PyModule_Check(builtins))
            builtins = PyModule_GetDict(builtins);
        if (!builtins || !PyDict_Check(builtins))
            return true;  // the host then uses its own, which the caller may guard
        return add_builtin_reads(PyFunction_GET_CODE(fn), globals, builtins);
    }

    // Whether every fact holds. Never raises (any error inside is cleared and
    // counts as "not intact"); runs no Python code.
    bool intact() noexcept {
        const bool cache = detail::scopes > 0;
        if (cache && checked_at_ == detail::epoch)
            return true;
        bool ok = true;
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

    std::size_t size() const {
        std::size_t n = 0;
        each_list(*this, [&n](const auto &list) { n += list.size(); });
        return n;
    }

    void clear() {
        checked_at_ = 0;
        each_list(*this, [](auto &list) {
            for (auto &g : list)
                g.clear();
            list.clear();
        });
    }

    int visit(visitproc visit, void *arg) const {
        int r = 0;
        each_list(*this, [&](const auto &list) {
            for (const auto &g : list)
                if (!r)
                    r = g.visit(visit, arg);
        });
        return r;
    }

private:
    // f(list) for each list of guards, the cheapest checks first.
    template <typename Self, typename F>
    static void each_list(Self &self, F &&f) {
        f(self.bindings_);
        f(self.classes_);
        f(self.functions_);
        f(self.properties_);
        f(self.contents_);
    }

    bool first_time(PyObject *o) {
        try {
            return seen_.insert(o).second;
        } catch (const std::bad_alloc &) {
            return true;  // recorded twice at worst
        }
    }
    bool first_time(PyObject *dict, PyObject *name) {
        try {
            return names_seen_.insert({dict, name}).second;
        } catch (const std::bad_alloc &) {
            return true;
        }
    }

    // Names of code (and of the code nested in it) that read a builtin.
    bool add_builtin_reads(PyObject *code, PyObject *globals, PyObject *builtins) {
        PyObject *names = PyObject_GetAttr(code, detail::co_names_key());
        PyObject *consts = names ? PyObject_GetAttr(code, detail::co_consts_key()) : nullptr;
        bool ok = consts && PyTuple_Check(names) && PyTuple_Check(consts);
        for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(names); ++i) {
            PyObject *name = PyTuple_GET_ITEM(names, i);
            if (!PyUnicode_CheckExact(name) || dict_peek(globals, name) ||
                !dict_peek(builtins, name))
                continue;
            // Bound as now in the builtins, and no global of the same name.
            if (first_time(builtins, name))
                ok = add_item(builtins, name);
            if (ok && first_time(globals, name))
                ok = add_absent(globals, name);
        }
        for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(consts); ++i) {
            PyObject *c = PyTuple_GET_ITEM(consts, i);
            if (PyCode_Check(c))
                ok = add_builtin_reads(c, globals, builtins);
        }
        Py_XDECREF(names);
        Py_XDECREF(consts);
        return ok;
    }

    template <typename G, typename Record>
    G *keep(std::deque<G> &list, Record record) {
        checked_at_ = 0;  // a new fact, not checked yet
        try {
            list.emplace_back();
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            return nullptr;
        }
        if (!record(list.back())) {
            list.back().clear();
            list.pop_back();
            return nullptr;
        }
        return &list.back();
    }

    // The epoch at which every fact was last found to hold (0: not known).
    unsigned long long checked_at_ = 0;
    std::deque<ClassGuard> classes_;
    std::deque<BindingGuard> bindings_;
    std::deque<FunctionGuard> functions_;
    std::deque<PropertyGuard> properties_;
    std::deque<ContentsGuard> contents_;
    // What the add_*_code calls recorded: objects, and (dict, name) bindings.
    std::unordered_set<PyObject *> seen_;
    std::set<std::pair<PyObject *, PyObject *>> names_seen_;
};

// ---------------------------------------------------------------------------
// The outcome of a fast path

class Outcome {
public:
    enum Kind : unsigned char { kDone, kDeclined, kError };

    // Done; steals value (which may be nullptr for a fast path without one).
    static Outcome done(PyObject *value = nullptr) { return Outcome(kDone, value); }
    static Outcome declined() { return Outcome(kDeclined, nullptr); }
    // The host's exception is set.
    static Outcome error() { return Outcome(kError, nullptr); }
    // A C-API result: a new reference is done, nullptr an error.
    static Outcome of(PyObject *result) { return result ? done(result) : error(); }

    Outcome(Outcome &&o) noexcept : kind_(o.kind_), value_(o.value_) { o.value_ = nullptr; }
    Outcome &operator=(Outcome &&o) noexcept {
        if (this != &o) {
            Py_XSETREF(value_, o.value_);
            kind_ = o.kind_;
            o.value_ = nullptr;
        }
        return *this;
    }
    Outcome(const Outcome &) = delete;
    Outcome &operator=(const Outcome &) = delete;
    ~Outcome() { Py_XDECREF(value_); }

    Kind kind() const { return kind_; }
    bool is_done() const { return kind_ == kDone; }
    bool is_declined() const { return kind_ == kDeclined; }
    bool is_error() const { return kind_ == kError; }

    // The value (a new reference, or nullptr), given up by the outcome.
    PyObject *release() {
        PyObject *v = value_;
        value_ = nullptr;
        return v;
    }
    PyObject *value() const { return value_; }

    // For callers in nanobind's error model: the value, an invalid object when
    // declined, nb::python_error thrown on error.
    nanobind::object into_object() {
        if (kind_ == kError)
            throw nanobind::python_error();
        return nanobind::steal(release());
    }

private:
    Outcome(Kind kind, PyObject *value) : kind_(kind), value_(value) {}
    Kind kind_;
    PyObject *value_;
};

// Runs body() -> Outcome with every C++ exception caught: nb::python_error
// gives back its exception, std::bad_alloc becomes MemoryError.
template <typename Body>
Outcome run_fast(Body &&body) noexcept {
    try {
        return body();
    } catch (nanobind::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in a fast path");
    }
    return Outcome::error();
}

// ---------------------------------------------------------------------------
// Which route ran, for tests

struct Routes {
    const char *name;
    unsigned long long native = 0;
    unsigned long long generic = 0;

    explicit Routes(const char *n) : name(n) {}
    void note_native() { ++native; }
    void note_generic() {
        ++generic;
        python_may_have_run();
    }
    // A declined outcome means the generic route runs next.
    void note(const Outcome &o) { o.is_declined() ? note_generic() : note_native(); }
};

// {name: {"native": n, "generic": m}} for the given counters (a new reference,
// nullptr on error): what a module's private _routes() returns.
inline PyObject *routes_dict(std::initializer_list<const Routes *> routes) {
    PyObject *result = PyDict_New();
    if (!result)
        return nullptr;
    for (const Routes *r : routes) {
        PyObject *entry = Py_BuildValue("{sKsK}", "native", r->native, "generic", r->generic);
        if (!entry || PyDict_SetItemString(result, r->name, entry) < 0) {
            Py_XDECREF(entry);
            Py_DECREF(result);
            return nullptr;
        }
        Py_DECREF(entry);
    }
    return result;
}

}  // namespace kivra::guard
