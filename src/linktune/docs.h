// The docstrings of kivra.reporter.linktune, text signatures first.
#pragma once

#include <Python.h>

namespace kivra::linktune::docs {

// Becomes the module's __doc__ when the module initialises. The defaults 5 and 3 and the variable
// names are plain text here, set separately in the module's init code, so a change there must be
// repeated here.
inline constexpr const char kModule[] =
    "The reporter's IPC timeout and retry count, read from the environment\n"
    "at every call.\n"
    "\n"
    "    timeout = get_reporter_ipc_timeout(log=logger)\n"
    "\n"
    "A setting that is not a positive integer yields its default, with a\n"
    "warning through the logger passed as log (if any); nothing raises for\n"
    "a bad value.\n"
    "\n"
    "Constants:\n"
    "\n"
    "REPORTER_TIMEOUT_ENV -- \"KIVRA_REPORTER_TIMEOUT\", the variable of the\n"
    "    timeout in seconds.\n"
    "REPORTER_MAX_RETRIES_ENV -- \"KIVRA_REPORTER_MAX_RETRIES\", the variable\n"
    "    of the retry count.\n"
    "REPORTER_IPC_TIMEOUT_DEFAULT -- 5.\n"
    "REPORTER_IPC_MAX_RETRIES_DEFAULT -- 3.\n"
    "\n"
    "The functions read these names from the module at each call, so a\n"
    "caller may rebind them.";

// Not const: sign() writes ml_meth and ml_flags into each entry, and the builtin functions keep
// pointing at these entries, so the table must outlive them. Each ml_name must already be defined
// on the module, since sign() fetches that attribute before replacing it, and the doc must open
// with the same name or Python finds no signature. Defaults in the signature text are display
// only; the nb::arg declarations decide the real ones. The null entry ends sign()'s loop.
inline PyMethodDef kFunctions[] = {
    {"_get_positive_int_from_env", nullptr, 0,
     "_get_positive_int_from_env($module, /, name, default, log=None)\n--\n\n"
     "int(os.environ[name]) when that is a positive integer, else default.\n"
     "\n"
     "An unset or empty variable gives default silently; a value int()\n"
     "refuses, zero or a negative number gives default after\n"
     "log.warning(\"%s must be a positive integer. Using default %s.\",\n"
     "name, default) when log is true."},
    {"get_reporter_ipc_timeout", nullptr, 0,
     "get_reporter_ipc_timeout($module, /, log=None)\n--\n\n"
     "The IPC timeout in seconds: KIVRA_REPORTER_TIMEOUT, default 5.\n"
     "\n"
     "log: a logger warned about an unusable value (optional)."},
    {"get_reporter_ipc_max_retries", nullptr, 0,
     "get_reporter_ipc_max_retries($module, /, log=None)\n--\n\n"
     "The IPC retry count: KIVRA_REPORTER_MAX_RETRIES, default 3.\n"
     "\n"
     "log: a logger warned about an unusable value (optional)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kivra::linktune::docs
