// The framework packages the modules import when they start (kivra.results,
// kivra.utils, kivra.dossil, kivra.cli, kivra.reporter.schema, ...) come
// from the host framework, not from this distribution: `pip install .` alone
// leaves them out, and the import system's "No module named 'kivra.utils'"
// does not say why. A module imports them through import_framework(), or
// calls hint_missing_framework() where its own import of one failed.
#pragma once

#include <Python.h>

#include <cstring>

#include "pyhelpers.h"

namespace kivra {

inline constexpr char kFrameworkHint[] =
    "kivra-reporter runs inside the kivra framework: install it, or this repository's framework "
    "layer (pip install ./framework)";

namespace detail {

// 1 when the missing module exc names is kivra or one of its packages, 0
// when not (or it names none), -1 on an interruption (set).
inline int names_framework(PyObject *exc) {
    PyObject *name = PyObject_GetAttrString(exc, "name");
    int found = 0;
    if (name && PyUnicode_Check(name)) {
        const char *text = PyUnicode_AsUTF8(name);
        found = text && (std::strcmp(text, "kivra") == 0 || std::strncmp(text, "kivra.", 6) == 0);
    }
    Py_XDECREF(name);
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        PyErr_Clear();
    }
    return found;
}

// exc's type called with its message and the hint, and its name and path;
// exc is its cause. nullptr when it cannot be made (no error set), or on an
// interruption (set).
inline PyObject *hinted(PyObject *exc) {
    PyObject *made = nullptr;
    PyObject *message = PyUnicode_FromFormat("%S; %s", exc, kFrameworkHint);
    PyObject *args = message ? PyTuple_Pack(1, message) : nullptr;
    PyObject *kwargs = args ? PyDict_New() : nullptr;
    bool ready = kwargs != nullptr;
    for (const char *attr : {"name", "path"}) {
        PyObject *value = ready ? PyObject_GetAttrString(exc, attr) : nullptr;
        ready = value && PyDict_SetItemString(kwargs, attr, value) == 0;
        Py_XDECREF(value);
    }
    if (ready) made = PyObject_Call(reinterpret_cast<PyObject *>(Py_TYPE(exc)), args, kwargs);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(message);
    // A subclass whose constructor makes something else is left as it was.
    if (made && !PyObject_TypeCheck(made, Py_TYPE(exc))) Py_CLEAR(made);
    if (!made) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        PyErr_Clear();
        return nullptr;
    }
    // As `raise ... from exc` inside its handler.
    PyException_SetContext(made, Py_NewRef(exc));
    PyException_SetCause(made, Py_NewRef(exc));
    return made;
}

}  // namespace detail

// With the error of a failed import set: a ModuleNotFoundError for a package
// of the kivra framework becomes one of the same type and name whose message
// adds kFrameworkHint, with the original as its cause, so that callers'
// except clauses still match. Any other error is left as it is.
inline void hint_missing_framework() {
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return;
    PyObject *exc = fetch_exception();
    int framework = detail::names_framework(exc);
    PyObject *replacement = framework > 0 ? detail::hinted(exc) : nullptr;
    if (replacement) {
        Py_DECREF(exc);
        restore_exception(replacement);
    } else if (PyErr_Occurred()) {
        Py_DECREF(exc);  // an interruption while the hint was made goes first
    } else {
        restore_exception(exc);
    }
}

// `import <name>` of a framework package: a new reference, or nullptr with
// the error set (hinted as above).
inline PyObject *import_framework(const char *name) {
    PyObject *module = PyImport_ImportModule(name);
    if (!module) hint_missing_framework();
    return module;
}

}  // namespace kivra
