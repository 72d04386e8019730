/*
 * Turns a C++ exception caught by run_fast() into a pending Python error, and lets tests read
 * route counters through a function bound to the module, whose calls end in routes_dict().
 */
#include "common/outcome.h"

namespace kivra::guard {

namespace detail {

Outcome escaped_exception() noexcept {
    try {
        // Rethrown so the clauses below can sort it by type; with no exception being handled, this
        // would terminate.
        throw;
    } catch (nanobind::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in a fast path");
    }
    return Outcome::error();
}

const char kRoutesDoc[] =
    "__routes__($module, /)\n--\n\n"
    "For tests: how often each fast path of the module took the native route and how\n"
    "often the generic one.";

int bind_routes(PyObject *module, PyMethodDef *def) {
    PyObject *module_name = PyModule_GetNameObject(module);
    if (!module_name)
        return -1;
    // The function keeps the pointer def, not a copy, so def must outlive it.
    PyObject *fn = PyCFunction_NewEx(def, module, module_name);
    Py_DECREF(module_name);
    if (!fn)
        return -1;
    int r = PyModule_AddObjectRef(module, def->ml_name, fn);
    Py_DECREF(fn);
    return r;
}

}  // namespace detail

PyObject *routes_dict(const RouteList &routes) {
    PyObject *result = PyDict_New();
    if (!result)
        return nullptr;
    for (const Routes *r : routes) {
        PyObject *entry = Py_BuildValue("{sKsK}", "native", r->native, "generic", r->generic);
        // The dict takes its own reference, so entry is released on success and failure alike.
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
