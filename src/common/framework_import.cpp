#include "common/framework_import.h"

#include <cstring>

#include "common/capi.h"

namespace kivra {

namespace {

// 1 when the missing module exc names is kivra or one of its packages, 0
// when not (or it names none), -1 on an interruption (set).
int names_framework(PyObject *exc) {
    PyObject *name = PyObject_GetAttr(exc, common_names.name);
    int found = 0;
    if (name && PyUnicode_Check(name)) {
        const char *text = PyUnicode_AsUTF8(name);
        found = text && (std::strcmp(text, "kivra") == 0 || std::strncmp(text, "kivra.", 6) == 0);
    }
    Py_XDECREF(name);
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            return -1;
        PyErr_Clear();
    }
    return found;
}

// exc's type called with its message and the hint, and its name and path;
// exc is its cause. nullptr when it cannot be made (no error set), or on an
// interruption (set).
PyObject *hinted(PyObject *exc) {
    PyObject *made = nullptr;
    PyObject *message = PyUnicode_FromFormat("%S; %s", exc, kFrameworkHint);
    PyObject *args = message ? PyTuple_Pack(1, message) : nullptr;
    PyObject *kwargs = args ? PyDict_New() : nullptr;
    bool ready = kwargs != nullptr;
    for (PyObject *attr : {common_names.name, common_names.path}) {
        PyObject *value = ready ? PyObject_GetAttr(exc, attr) : nullptr;
        ready = value && PyDict_SetItem(kwargs, attr, value) == 0;
        Py_XDECREF(value);
    }
    if (ready)
        made = PyObject_Call(reinterpret_cast<PyObject *>(Py_TYPE(exc)), args, kwargs);
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(message);
    // A subclass whose constructor makes something else is left as it was.
    if (made && !PyObject_TypeCheck(made, Py_TYPE(exc)))
        Py_CLEAR(made);
    if (!made) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception))
            return nullptr;
        PyErr_Clear();
        return nullptr;
    }
    // As `raise ... from exc` inside its handler.
    PyException_SetContext(made, Py_NewRef(exc));
    PyException_SetCause(made, Py_NewRef(exc));
    return made;
}

}  // namespace

void hint_missing_framework() {
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError))
        return;
    PyObject *exc = fetch_exception();
    int framework = names_framework(exc);
    PyObject *replacement = framework > 0 ? hinted(exc) : nullptr;
    if (replacement) {
        Py_DECREF(exc);
        restore_exception(replacement);
    } else if (PyErr_Occurred()) {
        Py_DECREF(exc);  // an interruption while the hint was made goes first
    } else {
        restore_exception(exc);
    }
}

PyObject *import_framework(const char *name) {
    PyObject *module = PyImport_ImportModule(name);
    if (!module)
        hint_missing_framework();
    return module;
}

}  // namespace kivra
