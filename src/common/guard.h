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
//  - Outcome, the route counters and the moments at which Python code may
//    have run (python_may_have_run(), Scope) are outcome.h's.
//  - Inside a Scope (one run of a fast path, from its entry from Python to its
//    return), a GuardSet found intact is not checked again until
//    python_may_have_run() says that Python code may have run since: the fast
//    path calls it after (or right before, with no check between) every call
//    that can run Python code, as it already must to know that it may no
//    longer decline. Facts change only when Python code runs, and entering or
//    leaving a Scope counts as such a moment, so a check inside one costs a
//    comparison until then. Outside every Scope each check is made in full.
//  - Recording needs the library's names: a module calls init_common()
//    (capi.h) at its start, before it records a fact.
//  - The checks a writer makes in its tight loops (ClassGuard::unchanged,
//    BindingGuard::holds, a cached GuardSet::intact) are inline below; the
//    rest is in guard.cpp.
#pragma once

#include <Python.h>

#include <deque>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/capi.h"
#include "common/outcome.h"

namespace kivra::guard {

using kivra::dict_peek;

// ---------------------------------------------------------------------------
// Version tags

// A class's version tag is replaced whenever the class or one of its bases is
// modified, and a tag is never handed out twice, so an unchanged valid tag
// proves an unchanged class. The current tag, assigning one when the class has
// none; 0 when none can be assigned (the class then counts as changed).
unsigned version_tag(PyTypeObject *tp);

// ---------------------------------------------------------------------------
// A class unchanged

class ClassGuard {
public:
    // Records the class as it is now.
    bool record(PyTypeObject *tp);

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

    void clear();
    int visit(visitproc visit, void *arg) const;

private:
    bool revalidate() noexcept;

    PyTypeObject *type_ = nullptr;
    PyTypeObject *meta_ = nullptr;  // identity only (held through type_)
    PyObject *mro_ = nullptr;       // the MRO's items as recorded
    PyObject *bases_ = nullptr;
    std::vector<PyObject *> namespaces_;  // per MRO class; nullptr: immutable class
    unsigned tag_ = 0;                    // a tag under which the class is as recorded
    unsigned modified_tag_ = 0;           // a tag under which it is known not to be
    bool immutable_ = false;
};

// ---------------------------------------------------------------------------
// A name still bound to the same object

class BindingGuard {
public:
    // dict[key] as it is now (absent: KeyError).
    bool record_item(PyObject *dict, PyObject *key);
    // A name that must stay absent from dict.
    bool record_absent(PyObject *dict, PyObject *key);
    // A module's global (an item of its namespace).
    bool record_global(PyObject *module, PyObject *name);
    // owner.name for a module (its global) or a class (found along its MRO, as
    // the host finds a method of an instance).
    bool record_attr(PyObject *owner, PyObject *name);
    // The same with a name given as text (interned).
    bool record_attr(PyObject *owner, const char *name);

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

    void clear();
    int visit(visitproc visit, void *arg) const;

private:
    enum Kind : unsigned char { kItem, kClassAttr };

    void set(Kind kind, PyObject *owner, PyObject *name, PyObject *value);

    Kind kind_ = kItem;
    PyObject *owner_ = nullptr;  // dict or class
    PyObject *name_ = nullptr;
    PyObject *value_ = nullptr;
};

// ---------------------------------------------------------------------------
// A function's code unchanged

class FunctionGuard {
public:
    bool record(PyObject *fn);

    bool recorded() const { return fn_ != nullptr; }
    PyObject *function() const { return fn_; }

    bool holds() const noexcept { return unchanged(); }
    // Never raises.
    bool unchanged() const noexcept;

    void clear();
    int visit(visitproc visit, void *arg) const;

private:
    PyObject *fn_ = nullptr, *code_ = nullptr, *defaults_ = nullptr, *kwdefaults_ = nullptr,
             *kwdefaults_items_ = nullptr, *closure_ = nullptr, *cells_ = nullptr;
};

// ---------------------------------------------------------------------------
// A property unchanged

class PropertyGuard {
public:
    // prop must be an exact property whose getter is a Python function.
    bool record(PyObject *prop);

    PyObject *property() const { return prop_; }
    PyObject *getter() const { return fget_; }

    bool holds() const noexcept { return unchanged(); }
    // A property can be re-initialised in place: its getter is read again.
    // Never raises.
    bool unchanged() const noexcept;

    void clear();
    int visit(visitproc visit, void *arg) const;

private:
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
    bool record(PyObject *container, bool others_allowed = false);

    PyObject *container() const { return container_; }
    // The contents as recorded: a dict, or a tuple of a list's items.
    PyObject *copy() const { return copy_; }

    bool holds() const noexcept { return unchanged(); }
    // Never raises.
    bool unchanged() const noexcept;

    void clear();
    int visit(visitproc visit, void *arg) const;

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
    ClassGuard *add_class(PyTypeObject *tp);
    ClassGuard *add_class(PyObject *tp);
    BindingGuard *add_item(PyObject *dict, PyObject *key);
    BindingGuard *add_absent(PyObject *dict, PyObject *key);
    BindingGuard *add_global(PyObject *module, PyObject *name);
    BindingGuard *add_attr(PyObject *owner, PyObject *name);
    BindingGuard *add_attr(PyObject *owner, const char *name);
    FunctionGuard *add_function(PyObject *fn);
    PropertyGuard *add_property(PyObject *prop);
    ContentsGuard *add_contents(PyObject *container, bool others_allowed = false);

    // Everything a generic route running this code depends on (see the
    // contract above). Each object is recorded once, however often it is met.
    // False with an exception set when something cannot be recorded.
    bool add_module_code(PyObject *module);
    // The class (its whole MRO, see ClassGuard) and the code of the functions,
    // static and class methods and property getters along its MRO.
    bool add_class_code(PyTypeObject *tp);
    // The function's code, defaults and closure (see FunctionGuard), the
    // functions its closure holds, and the builtins its code may read (any
    // name of its code that is a builtin and not a global of its own).
    bool add_function_code(PyObject *fn);

    // Whether every fact holds. Never raises (any error inside is cleared and
    // counts as "not intact"); runs no Python code.
    [[gnu::always_inline]] inline bool intact() noexcept {
        const bool cache = detail::scopes > 0;
        if (cache && checked_at_ == detail::epoch)
            return true;
        return check(cache);
    }

    std::size_t size() const;
    void clear();
    int visit(visitproc visit, void *arg) const;

private:
    // Every fact checked; with cache, a success is kept for this epoch.
    bool check(bool cache) noexcept;

    // f(list) for each list of guards, the cheapest checks first.
    template <typename Self, typename F>
    static void each_list(Self &self, F &&f);

    bool first_time(PyObject *o);
    bool first_time(PyObject *dict, PyObject *name);

    // Names of code (and of the code nested in it) that read a builtin.
    bool add_builtin_reads(PyObject *code, PyObject *globals, PyObject *builtins);

    template <typename G, typename Record>
    G *keep(std::deque<G> &list, Record record);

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

}  // namespace kivra::guard
