/*
 * Turns C-API results into owned nanobind objects or a thrown nb::python_error, and hides how
 * exception state differs between Python versions. Several helpers read common_names, so
 * init_common() has to succeed before they run. A pending exception is handled as one owned
 * object: fetch_exception takes it off the thread, other Python calls can then run with no error
 * set, and restore_exception gives it back. Annotating an exception and running __exit__ after a
 * failed body both rest on that pair.
 */
#include "common/capi.h"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#endif

namespace kivra {

CommonNames common_names;

int init_common() {
    CommonNames &names = common_names;
    KIVRA_COMMON_NAMES(KIVRA_NAME_INTERN)
    return 0;
}

nb::object get_optional(nb::handle o, PyObject *name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name);
    if (!r) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(r);
}

namespace detail {
void too_many_call_args() {
    // nb::python_error takes over the error set on the thread, so one must be set before the
    // throw. With a limit of 8, call refuses a 9th argument and call_method an 8th, since its
    // object fills one slot.
    PyErr_SetString(PyExc_SystemError, "too many arguments for one call of a kivra helper");
    throw nb::python_error();
}
}  // namespace detail

PyObject *tuple_of(std::initializer_list<PyObject *> items) {
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    if (!t)
        throw nb::python_error();
    Py_ssize_t i = 0;
    for (PyObject *item : items)
        PyTuple_SET_ITEM(t, i++, Py_NewRef(item));
    return t;
}

PyObject *fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // The fetched value may not yet be an exception instance; normalising makes it one, so that
    // the traceback can be attached and the value alone returned.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

void restore_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    // PyErr_Restore steals all three: exc's own reference is handed over, while the type and
    // traceback are new ones.
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

PyObject *get_handled_exception() {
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

void set_handled_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(exc);
#else
    // Null and None both mean that no exception is being handled.
    if (!exc || exc == Py_None) {
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
        return;
    }
    PyErr_SetExcInfo(Py_NewRef((PyObject *)Py_TYPE(exc)), Py_NewRef(exc),
                     PyException_GetTraceback(exc));
#endif
}

namespace {

// Sets exc.<attr> = value on the exception being raised, as the host's own
// exception of that kind carries it; a failure leaves the exception as it is.
void annotate_exception(PyObject *attr, PyObject *value) {
    // Set aside first, so that a failed attribute set can be cleared without losing the exception
    // being raised.
    PyObject *exc = fetch_exception();
    if (PyObject_SetAttr(exc, attr, value) < 0)
        PyErr_Clear();
    restore_exception(exc);
}

}  // namespace

nb::object load_global(nb::handle globals, PyObject *name) {
    if (!globals.ptr()) {
        PyErr_SetString(PyExc_RuntimeError, "the module's state was cleared at shutdown");
        throw nb::python_error();
    }
    PyObject *v = PyDict_GetItemWithError(globals.ptr(), name);
    // Null without an error means absent; only then are the builtins asked, so a failed lookup is
    // raised as it is.
    if (!v && !PyErr_Occurred())
        v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
    if (v)
        return nb::borrow(v);
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        annotate_exception(common_names.name, name);
    }
    throw nb::python_error();
}

nb::object import_module(const char *name) {
    PyObject *m = PyImport_ImportModule(name);
    if (!m)
        throw nb::python_error();
    return nb::steal(m);
}

nb::object import_from(nb::handle module, const char *name) {
    PyObject *v = PyObject_GetAttrString(module.ptr(), name);
    if (v)
        return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    nb::object mod_name = nb::steal(PyObject_GetAttr(module.ptr(), common_names.dunder_name));
    if (!mod_name.is_valid()) {
        PyErr_Clear();
        mod_name = nb::str("<unknown module name>");
    } else {
        // For module "a" and name "b" this looks up "a.b" among the imported modules, which finds
        // a submodule not yet bound on its package, as in a circular import.
        nb::object full = nb::steal(PyUnicode_FromFormat("%S.%s", mod_name.ptr(), name));
        if (!full.is_valid())
            throw nb::python_error();
        PyObject *sub = PyImport_GetModule(full.ptr());
        if (sub)
            return nb::steal(sub);
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    nb::object msg =
        nb::steal(PyUnicode_FromFormat("cannot import name '%s' from '%S'", name, mod_name.ptr()));
    if (!msg.is_valid())
        throw nb::python_error();
    nb::object name_obj = nb::str(name);
    PyErr_SetImportError(msg.ptr(), mod_name.ptr(), nullptr);
    // PyErr_SetImportError sets `name` to the module; the host sets `name_from`.
    annotate_exception(common_names.name_from, name_obj.ptr());
    throw nb::python_error();
}

namespace detail {

std::pair<nb::object, nb::object> enter_exit(nb::handle mgr) {
    PyObject *tp = reinterpret_cast<PyObject *>(Py_TYPE(mgr.ptr()));
    PyObject *enter = PyObject_GetAttr(tp, common_names.dunder_enter);
    PyObject *exit = enter ? PyObject_GetAttr(tp, common_names.dunder_exit) : nullptr;
    // Reached when either lookup failed, so enter may be null here.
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
    return {nb::steal(enter), nb::steal(exit)};
}

bool exit_with_error(nb::handle exit_fn, nb::handle mgr) {
    PyObject *exc = fetch_exception();
    PyObject *prev = get_handled_exception();
    set_handled_exception(exc);
    PyObject *tb = PyException_GetTraceback(exc);
    PyObject *r = PyObject_CallFunctionObjArgs(exit_fn.ptr(), mgr.ptr(), (PyObject *)Py_TYPE(exc),
                                               exc, tb ? tb : Py_None, nullptr);
    Py_XDECREF(tb);
    // Put back before r is checked, so the caller's handled exception returns even when __exit__
    // raised.
    set_handled_exception(prev);
    Py_XDECREF(prev);
    if (!r) {
        // The error from __exit__ is already set and replaces the body's exception.
        Py_DECREF(exc);
        return false;
    }
    int suppress = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (suppress < 0) {
        Py_DECREF(exc);
        return false;
    }
    if (suppress) {
        Py_DECREF(exc);
        return true;
    }
    restore_exception(exc);
    return false;
}

}  // namespace detail

Py_ssize_t slot_offset(PyTypeObject *cls, PyObject *name) {
    // Finds the descriptor itself along the base classes, as a borrowed reference; an override
    // that is not a slot gives -1.
    PyObject *d = _PyType_Lookup(cls, name);
    if (!d || !Py_IS_TYPE(d, &PyMemberDescr_Type))
        return -1;
    PyMemberDef *m = reinterpret_cast<PyMemberDescrObject *>(d)->d_member;
    return m->type == Py_T_OBJECT_EX ? m->offset : -1;
}

}  // namespace kivra
