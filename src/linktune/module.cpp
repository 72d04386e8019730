// kivra.reporter.linktune: the reporter's IPC timeout and retry count, read
// from the environment at every call.
#include <nanobind/nanobind.h>

#include "common/capi.h"
#include "common/module_def.h"
#include "common/signed.h"
#include "linktune/docs.h"
#include "linktune/state.h"

namespace kivra::linktune {

namespace nb = nanobind;

State state;

namespace {

int intern_names() {
    Names &names = state.names;
    if (names.os)
        return 0;
    KIVRA_LINKTUNE_NAMES(KIVRA_NAME_INTERN)
    state.zero = PyLong_FromLong(0);
    state.log_kwnames = state.zero ? PyTuple_Pack(1, names.log) : nullptr;
    return state.log_kwnames ? 0 : -1;
}

nb::object get_positive_int_from_env(nb::handle name, nb::handle default_, nb::handle log) {
    const Names &names = state.names;
    nb::object os = load_global(state.globals, names.os);
    nb::object value = call_method(get(os, names.environ), names.get, {name.ptr()});
    if (!truth(value))
        return nb::borrow(default_);

    // The host's int() of the text; only a value it refuses counts as missing.
    nb::object number = nb::steal(PyNumber_Long(value.ptr()));
    if (!number.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
    } else {
        int positive = PyObject_RichCompareBool(number.ptr(), state.zero, Py_GT);
        if (positive < 0)
            throw nb::python_error();
        if (positive)
            return number;
    }

    if (truth(log)) {
        // Format and arguments go separately: the logger does the substitution.
        call_method(log, names.warning, {names.warning_format, name.ptr(), default_.ptr()});
    }
    return nb::borrow(default_);
}

// Calls the module's current _get_positive_int_from_env(env, default, log=log),
// every name read from the namespace at this call.
nb::object lookup_setting(PyObject *env_name, PyObject *default_name, nb::handle log) {
    nb::object fn = load_global(state.globals, state.names.get_positive_int_from_env);
    nb::object env = load_global(state.globals, env_name);
    nb::object default_ = load_global(state.globals, default_name);
    return call(fn, {env.ptr(), default_.ptr(), log.ptr()}, state.log_kwnames);
}

void init_module(nb::module_ &m) {
    if (intern_names() < 0)
        throw nb::python_error();
    const Names &names = state.names;
    m.doc() = docs::kModule;

    m.attr(names.os) = import_module("os");
    m.attr(names.REPORTER_TIMEOUT_ENV) = "KIVRA_REPORTER_TIMEOUT";
    m.attr(names.REPORTER_MAX_RETRIES_ENV) = "KIVRA_REPORTER_MAX_RETRIES";
    m.attr(names.REPORTER_IPC_TIMEOUT_DEFAULT) = 5;
    m.attr(names.REPORTER_IPC_MAX_RETRIES_DEFAULT) = 3;

    // Each function reads the module's namespace as its globals, as a Python
    // function reads the namespace it was defined in.
    m.def("_get_positive_int_from_env", &get_positive_int_from_env, nb::arg("name").none(),
          nb::arg("default").none(), nb::arg("log").none() = nb::none());
    m.def(
        "get_reporter_ipc_timeout",
        [](nb::handle log) {
            return lookup_setting(state.names.REPORTER_TIMEOUT_ENV,
                                  state.names.REPORTER_IPC_TIMEOUT_DEFAULT, log);
        },
        nb::arg("log").none() = nb::none());
    m.def(
        "get_reporter_ipc_max_retries",
        [](nb::handle log) {
            return lookup_setting(state.names.REPORTER_MAX_RETRIES_ENV,
                                  state.names.REPORTER_IPC_MAX_RETRIES_DEFAULT, log);
        },
        nb::arg("log").none() = nb::none());
    sign<state.signed_functions>(m, docs::kFunctions, false);
}

}  // namespace
}  // namespace kivra::linktune

// nanobind makes and executes the module; its definition, handed to the
// importer, also names the state's traverse and clear (common/module_def.h).
KIVRA_NANOBIND_MODULE(linktune, kivra::linktune::state, kivra::linktune::init_module)
