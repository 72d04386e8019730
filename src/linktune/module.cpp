// kivra.reporter.linktune: the reporter's IPC timeout and retry count, read
// from the environment at every call.
#include <nanobind/nanobind.h>

#include "linktune/docs.h"
#include "common/pyhelpers.h"
#include "common/signed.h"

namespace nb = nanobind;

namespace {

// Created once at module initialisation and kept for the process's life.
struct Names {
    PyObject *os, *environ, *get, *warning, *log, *get_positive_int_from_env;
    PyObject *timeout_env, *max_retries_env, *timeout_default, *max_retries_default;
    PyObject *warning_format, *zero, *log_kwnames;
};
Names names;

void init_names() {
    if (names.os)
        return;
    using kivra::intern;
    names.os = intern("os");
    names.environ = intern("environ");
    names.get = intern("get");
    names.warning = intern("warning");
    names.log = intern("log");
    names.get_positive_int_from_env = intern("_get_positive_int_from_env");
    names.timeout_env = intern("REPORTER_TIMEOUT_ENV");
    names.max_retries_env = intern("REPORTER_MAX_RETRIES_ENV");
    names.timeout_default = intern("REPORTER_IPC_TIMEOUT_DEFAULT");
    names.max_retries_default = intern("REPORTER_IPC_MAX_RETRIES_DEFAULT");
    names.warning_format = intern("%s must be a positive integer. Using default %s.");
    names.zero = PyLong_FromLong(0);
    if (!names.zero)
        throw nb::python_error();
    names.log_kwnames = PyTuple_Pack(1, names.log);
    if (!names.log_kwnames)
        throw nb::python_error();
}

nb::object get_positive_int_from_env(nb::handle globals, nb::handle name, nb::handle default_,
                                     nb::handle log) {
    nb::object os = kivra::load_global(globals, names.os);
    nb::object value = os.attr(names.environ).attr(names.get)(name);
    if (!kivra::truth(value))
        return nb::borrow(default_);

    // The host's int() of the text; only a value it refuses counts as missing.
    nb::object number = nb::steal(PyNumber_Long(value.ptr()));
    if (!number.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
    } else {
        int positive = PyObject_RichCompareBool(number.ptr(), names.zero, Py_GT);
        if (positive < 0)
            throw nb::python_error();
        if (positive)
            return number;
    }

    if (kivra::truth(log)) {
        // Format and arguments go separately: the logger does the substitution.
        log.attr(names.warning)(nb::handle(names.warning_format), name, default_);
    }
    return nb::borrow(default_);
}

// Calls the module's current _get_positive_int_from_env(env, default, log=log),
// every name read from the namespace at this call.
nb::object lookup_setting(nb::handle globals, PyObject *env_name, PyObject *default_name,
                          nb::handle log) {
    nb::object fn = kivra::load_global(globals, names.get_positive_int_from_env);
    nb::object env = kivra::load_global(globals, env_name);
    nb::object default_ = kivra::load_global(globals, default_name);
    PyObject *argv[] = {env.ptr(), default_.ptr(), log.ptr()};
    PyObject *r = PyObject_Vectorcall(fn.ptr(), argv, 2, names.log_kwnames);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

}  // namespace

NB_MODULE(linktune, m) {
    if (kivra::init_common() < 0)
        throw nb::python_error();
    init_names();
    m.doc() = kivra::linktune::docs::kModule;
    nb::dict globals = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));

    m.attr(names.os) = nb::module_::import_("os");
    m.attr(names.timeout_env) = "KIVRA_REPORTER_TIMEOUT";
    m.attr(names.max_retries_env) = "KIVRA_REPORTER_MAX_RETRIES";
    m.attr(names.timeout_default) = 5;
    m.attr(names.max_retries_default) = 3;

    // Each function keeps the namespace it was defined in, as a Python
    // function keeps its globals.
    m.def(
        "_get_positive_int_from_env",
        [globals](nb::handle name, nb::handle default_, nb::handle log) {
            return get_positive_int_from_env(globals, name, default_, log);
        },
        nb::arg("name").none(), nb::arg("default").none(), nb::arg("log").none() = nb::none());
    m.def(
        "get_reporter_ipc_timeout",
        [globals](nb::handle log) {
            return lookup_setting(globals, names.timeout_env, names.timeout_default, log);
        },
        nb::arg("log").none() = nb::none());
    m.def(
        "get_reporter_ipc_max_retries",
        [globals](nb::handle log) {
            return lookup_setting(globals, names.max_retries_env, names.max_retries_default, log);
        },
        nb::arg("log").none() = nb::none());
    kivra::sign(m, kivra::linktune::docs::kFunctions, false);
}
