// The one result type of every fast path, the moments at which Python code
// may have run, and the route counters that tests read.
//
// Contract
//  - Outcome: done (with a new reference to the value, or none), declined (no
//    exception set; the generic route must run, so a fast path declines only
//    while no Python code has run yet), or error (the host's exception set, to
//    be passed on as the generic route would raise it). Nothing is thrown
//    across the C API: run_fast() turns a C++ exception escaping a fast path
//    into an error outcome.
//  - python_may_have_run() marks a moment at which Python code may have run; a
//    Scope is one run of a fast path, from its entry from Python to its return.
//    The guards (guard.h) check a set of facts again only after such a moment.
//  - Routes counts, per fast path, how many calls took the native route and how
//    many the generic one, for tests to read through the module's private
//    __routes__(); nothing else reads it. Counting a generic route also counts
//    as python_may_have_run(): the generic route is Python code.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <new>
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

inline void python_may_have_run() noexcept {
    ++detail::epoch;
}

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

namespace detail {
// The error outcome of a C++ exception that escaped a fast path (called from
// inside the catch).
Outcome escaped_exception() noexcept;
}  // namespace detail

// Runs body() -> Outcome with every C++ exception caught: nb::python_error
// gives back its exception, std::bad_alloc becomes MemoryError.
template <typename Body>
Outcome run_fast(Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        return detail::escaped_exception();
    }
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

// Every route counter of one module, in the order __routes__() lists them
// (part of the module's State).
using RouteList = std::vector<const Routes *>;

// {name: {"native": n, "generic": m}} for the given counters (a new reference,
// nullptr on error).
PyObject *routes_dict(const RouteList &routes);

namespace detail {
extern const char kRoutesDoc[];
int bind_routes(PyObject *module, PyMethodDef *def);
}  // namespace detail

// Binds the module's __routes__(): the routes_dict() of List, as a function
// of the C API bound to the module (a dunder name keeps it out of the
// module's public namespace; its text signature names $module, which inspect
// drops). 0, or -1 with an exception set.
template <const RouteList &List>
int add_routes_function(PyObject *module) {
    static PyMethodDef def = {"__routes__",
                              [](PyObject *, PyObject *) { return routes_dict(List); }, METH_NOARGS,
                              detail::kRoutesDoc};
    return detail::bind_routes(module, &def);
}

}  // namespace kivra::guard
