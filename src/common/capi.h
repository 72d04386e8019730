// C-API helpers shared by the four modules: name tables, dict reads, the
// calls the modules make, exceptions, globals, imports and `with` blocks.
//
// Two conventions meet here. The dict read (dict_peek) is the C API's own:
// it never raises. Everything else throws nb::python_error with the host's
// exception set, so callers can stay in nanobind's error model and let the
// exception reach the host unchanged.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <optional>
#include <utility>

namespace kivra {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Name tables
//
// A module's names are one X-macro table, X(member, "text"), in its state.h:
// its Names struct is the table with KIVRA_NAME_MEMBER, and its start interns
// every entry once with KIVRA_NAME_INTERN inside a function returning int,
// with the struct in scope as `names`. Interned names are kept for the
// process's life: they hold no other object, so no traverse needs them, and a
// module executed again (an import retried) finds them made (and so do the
// constants a module makes from them).
#define KIVRA_NAME_MEMBER(member, text) PyObject *member;
#define KIVRA_NAME_INTERN(member, text)                     \
    if (!(names.member = PyUnicode_InternFromString(text))) \
        return -1;

// The names this library uses itself.
#define KIVRA_COMMON_NAMES(X)            \
    X(dunder_enter, "__enter__")         \
    X(dunder_exit, "__exit__")           \
    X(dunder_class, "__class__")         \
    X(dunder_slotnames, "__slotnames__") \
    X(dunder_module, "__module__")       \
    X(dunder_builtins, "__builtins__")   \
    X(dunder_func, "__func__")           \
    X(dunder_name, "__name__")           \
    X(fget, "fget")                      \
    X(co_names, "co_names")              \
    X(co_consts, "co_consts")            \
    X(name, "name")                      \
    X(name_from, "name_from")            \
    X(path, "path")

struct CommonNames {
    KIVRA_COMMON_NAMES(KIVRA_NAME_MEMBER)
};

// Each module links its own copy of this library, so these are one more part
// of that module's state. init_common() interns them; every module calls it
// first at its start. 0, or -1 with an exception set.
extern CommonNames common_names;
int init_common();

// ---------------------------------------------------------------------------
// Dicts

// dict[key] as a borrowed reference, nullptr when absent; an error in the
// lookup is cleared and reads as absent.
inline PyObject *dict_peek(PyObject *dict, PyObject *key) noexcept {
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred())
        PyErr_Clear();
    return v;
}

// ---------------------------------------------------------------------------
// Attributes and calls

inline nb::object get(nb::handle o, PyObject *name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

inline void set(nb::handle o, PyObject *name, nb::handle value) {
    if (PyObject_SetAttr(o.ptr(), name, value.ptr()) < 0)
        throw nb::python_error();
}

// An optional attribute: invalid when missing (only AttributeError counts).
nb::object get_optional(nb::handle o, PyObject *name);

namespace detail {
// The most arguments one call of the helpers below passes.
constexpr std::size_t kMaxCallArgs = 8;
[[noreturn]] void too_many_call_args();
}  // namespace detail

// fn(*args, **kw), where kwnames names the trailing arguments.
inline nb::object call(nb::handle fn, std::initializer_list<PyObject *> args,
                       PyObject *kwnames = nullptr) {
    if (args.size() > detail::kMaxCallArgs)
        detail::too_many_call_args();
    if (args.size() == 0) {
        PyObject *r = PyObject_CallNoArgs(fn.ptr());
        if (!r)
            throw nb::python_error();
        return nb::steal(r);
    }
    // One slot before the arguments, which the callee may borrow.
    PyObject *argv[detail::kMaxCallArgs + 1];
    argv[0] = nullptr;
    std::size_t n = 0;
    for (PyObject *a : args)
        argv[1 + n++] = a;
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    PyObject *r = PyObject_Vectorcall(fn.ptr(), argv + 1,
                                      (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// o.name(*args, **kw), where kwnames names the trailing arguments: looked up
// on the instance, so an override runs.
inline nb::object call_method(nb::handle o, PyObject *name, std::initializer_list<PyObject *> args,
                              PyObject *kwnames = nullptr) {
    if (args.size() + 1 > detail::kMaxCallArgs)
        detail::too_many_call_args();
    PyObject *argv[detail::kMaxCallArgs];
    argv[0] = o.ptr();
    std::size_t n = 1;
    for (PyObject *a : args)
        argv[n++] = a;
    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    PyObject *r =
        PyObject_VectorcallMethod(name, argv, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

// Truth value by the host's rules.
inline bool truth(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// A tuple of the given objects (new references to them), for the keyword
// names of the calls above.
PyObject *tuple_of(std::initializer_list<PyObject *> items);

// ---------------------------------------------------------------------------
// Exceptions

// The exception being raised, taken off the thread (a new reference), and its
// way back; the same on 3.11, which still keeps type, value and traceback apart.
PyObject *fetch_exception();
// Steals exc.
void restore_exception(PyObject *exc);

// The exception being handled (sys.exception()): a new reference or nullptr,
// and its setter, which does not steal. 3.10 still keeps it as a triple.
PyObject *get_handled_exception();
void set_handled_exception(PyObject *exc);

// ---------------------------------------------------------------------------
// Globals and imports

// A name looked up the way a module-level function sees it: the module's
// namespace first, then the builtins. Read at each use so that a caller who
// rebinds a module attribute sees the effect. globals is nullptr once the
// module's state was cleared at shutdown: RuntimeError.
nb::object load_global(nb::handle globals, PyObject *name);

// `import <name>`: the module (the package's submodule for a dotted name).
nb::object import_module(const char *name);

// `from <module> import <name>`: the attribute, else an already imported
// submodule, else the host's ImportError.
nb::object import_from(nb::handle module, const char *name);

// ---------------------------------------------------------------------------
// with blocks

namespace detail {
// mgr's __enter__ and __exit__, looked up on its type as the host's with
// statement does (TypeError when it has none).
std::pair<nb::object, nb::object> enter_exit(nb::handle mgr);
// __exit__ called with the exception the body raised (the one set): true
// when it suppressed it; otherwise the exception (the body's, or one of
// __exit__ itself) is set again for the caller to throw.
bool exit_with_error(nb::handle exit_fn, nb::handle mgr);
}  // namespace detail

// Runs body(entered) inside `with mgr as entered:`. __exit__ runs however the
// body ends; an exception from the body is passed to __exit__ as the handled
// exception (so one raised by __exit__ gets it as __context__) and is
// re-raised unchanged unless __exit__ returns a true value. Returns the body's
// value, or nothing when __exit__ suppressed the exception.
template <typename Body>
std::optional<nb::object> with_block(nb::handle mgr, Body &&body) {
    auto [enter_fn, exit_fn] = detail::enter_exit(mgr);
    nb::object entered = enter_fn(mgr);
    std::optional<nb::object> result;
    try {
        result = body(nb::handle(entered));
    } catch (nb::python_error &e) {
        e.restore();
        if (detail::exit_with_error(exit_fn, mgr))
            return std::nullopt;
        throw nb::python_error();
    }
    exit_fn(mgr, nb::none(), nb::none(), nb::none());
    return result;
}

// ---------------------------------------------------------------------------
// Slots

// Offset of the object slot behind cls.<name> (a __slots__ member, whose
// unset state raises AttributeError), or -1. Never raises.
Py_ssize_t slot_offset(PyTypeObject *cls, PyObject *name);

}  // namespace kivra
