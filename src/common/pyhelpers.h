// Small C-API helpers shared by the modules at compile time.
//
// Everything here throws nb::python_error with the host's exception set, so
// callers can stay in nanobind's error model and let the exception reach the
// host unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <utility>

namespace kivra {

namespace nb = nanobind;

// A new reference to an interned string, for names created once at module
// initialisation and kept for the life of the process.
inline PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
        throw nb::python_error();
    return s;
}

// The exception being raised, taken off the thread (a new reference), and its
// way back; the same on 3.11, which still keeps type, value and traceback apart.
inline PyObject *fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Steals exc.
inline void restore_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef((PyObject *) Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

// The exception being handled (sys.exception()): a new reference or nullptr,
// and its setter, which does not steal. 3.10 still keeps it as a triple.
inline PyObject *get_handled_exception() {
#if PY_VERSION_HEX >= 0x030B0000
    return PyErr_GetHandledException();
#else
    PyObject *type, *value, *tb;
    PyErr_GetExcInfo(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

inline void set_handled_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(exc);
#else
    if (!exc || exc == Py_None) {
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
        return;
    }
    PyErr_SetExcInfo(Py_NewRef((PyObject *) Py_TYPE(exc)), Py_NewRef(exc),
                     PyException_GetTraceback(exc));
#endif
}

// Names the helpers below look up on every call, interned on first use; a
// module that uses with_block calls this from its initialisation.
struct HelperNames {
    PyObject *enter, *exit;
};
inline const HelperNames &helper_names() {
    static const HelperNames names{intern("__enter__"), intern("__exit__")};
    return names;
}

// Truth value by the host's rules.
inline bool truth(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// A name looked up the way a module-level function sees it: the module's
// namespace first, then the builtins. Read at each use so that a caller who
// rebinds a module attribute sees the effect.
inline nb::object load_global(nb::handle globals, nb::handle name) {
    PyObject *v = PyDict_GetItemWithError(globals.ptr(), name.ptr());
    if (!v && !PyErr_Occurred())
        v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name.ptr());
    if (v)
        return nb::borrow(v);
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        // Keep the `name` attribute the host's own NameError carries.
        PyObject *exc = fetch_exception();
        if (PyObject_SetAttrString(exc, "name", name.ptr()) < 0)
            PyErr_Clear();
        restore_exception(exc);
    }
    throw nb::python_error();
}

// `import <name>`: the module (the package's submodule for a dotted name).
inline nb::object import_module(const char *name) {
    PyObject *m = PyImport_ImportModule(name);
    if (!m)
        throw nb::python_error();
    return nb::steal(m);
}

// `from <module> import <name>`: the attribute, else an already imported
// submodule, else the host's ImportError.
inline nb::object import_from(nb::handle module, const char *name) {
    PyObject *v = PyObject_GetAttrString(module.ptr(), name);
    if (v)
        return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    nb::object mod_name = nb::steal(PyObject_GetAttrString(module.ptr(), "__name__"));
    if (!mod_name.is_valid()) {
        PyErr_Clear();
        mod_name = nb::str("<unknown module name>");
    } else {
        nb::object full = nb::steal(PyUnicode_FromFormat("%S.%s", mod_name.ptr(), name));
        if (!full.is_valid())
            throw nb::python_error();
        PyObject *sub = PyImport_GetModule(full.ptr());
        if (sub)
            return nb::steal(sub);
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    nb::object msg = nb::steal(
        PyUnicode_FromFormat("cannot import name '%s' from '%S'", name, mod_name.ptr()));
    if (!msg.is_valid())
        throw nb::python_error();
    nb::object name_obj = nb::str(name);
    PyErr_SetImportError(msg.ptr(), mod_name.ptr(), nullptr);
    // PyErr_SetImportError sets `name` to the module; the host sets `name_from`.
    PyObject *exc = fetch_exception();
    if (PyObject_SetAttrString(exc, "name_from", name_obj.ptr()) < 0)
        PyErr_Clear();
    restore_exception(exc);
    throw nb::python_error();
}

// Runs body(entered) inside `with mgr as entered:`. __exit__ runs however the
// body ends; an exception from the body is passed to __exit__ as the handled
// exception (so one raised by __exit__ gets it as __context__) and is
// re-raised unchanged unless __exit__ returns a true value. Returns the body's
// value, or nothing when __exit__ suppressed the exception.
template <typename Body>
std::optional<nb::object> with_block(nb::handle mgr, Body &&body) {
    nb::handle tp = (PyObject *) Py_TYPE(mgr.ptr());
    // Looked up on the type, as the host's with statement does, and called
    // with the manager as the first argument.
    const HelperNames &names = helper_names();
    PyObject *enter = PyObject_GetAttr(tp.ptr(), names.enter);
    PyObject *exit = enter ? PyObject_GetAttr(tp.ptr(), names.exit) : nullptr;
    if (!exit) {
        Py_XDECREF(enter);
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(mgr.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object enter_fn = nb::steal(enter), exit_fn = nb::steal(exit);
    nb::object entered = enter_fn(mgr);

    std::optional<nb::object> result;
    try {
        result = body(nb::handle(entered));
    } catch (nb::python_error &e) {
        e.restore();
        PyObject *exc = fetch_exception();
        PyObject *prev = get_handled_exception();
        set_handled_exception(exc);
        PyObject *tb = PyException_GetTraceback(exc);
        PyObject *r = PyObject_CallFunctionObjArgs(exit_fn.ptr(), mgr.ptr(),
                                                   (PyObject *) Py_TYPE(exc), exc,
                                                   tb ? tb : Py_None, nullptr);
        Py_XDECREF(tb);
        set_handled_exception(prev);
        Py_XDECREF(prev);
        if (!r) {
            Py_DECREF(exc);
            throw nb::python_error();
        }
        int suppress = PyObject_IsTrue(r);
        Py_DECREF(r);
        if (suppress < 0) {
            Py_DECREF(exc);
            throw nb::python_error();
        }
        if (suppress) {
            Py_DECREF(exc);
            return std::nullopt;
        }
        restore_exception(exc);
        throw nb::python_error();
    }
    exit_fn(mgr, nb::none(), nb::none(), nb::none());
    return result;
}

}  // namespace kivra
