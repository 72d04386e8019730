// The linktune module's state: its interned names and constants, the
// module's namespace (which its functions read as their globals) and the
// nanobind functions behind the signed ones. Filled once by the module's
// start and kept for the process's life; the module's m_traverse and m_clear
// report and let go of its references.
#pragma once

#include <Python.h>

#include "common/capi.h"
#include "common/module_def.h"

namespace kivra::linktune {

// Every attribute name, keyword, module global and text this module uses,
// interned once at its start. X(member, "text").
#define KIVRA_LINKTUNE_NAMES(X)                                             \
    X(os, "os")                                                             \
    X(environ, "environ")                                                   \
    X(get, "get")                                                           \
    X(warning, "warning")                                                   \
    X(log, "log")                                                           \
    X(get_positive_int_from_env, "_get_positive_int_from_env")              \
    X(REPORTER_TIMEOUT_ENV, "REPORTER_TIMEOUT_ENV")                         \
    X(REPORTER_MAX_RETRIES_ENV, "REPORTER_MAX_RETRIES_ENV")                 \
    X(REPORTER_IPC_TIMEOUT_DEFAULT, "REPORTER_IPC_TIMEOUT_DEFAULT")         \
    X(REPORTER_IPC_MAX_RETRIES_DEFAULT, "REPORTER_IPC_MAX_RETRIES_DEFAULT") \
    X(warning_format, "%s must be a positive integer. Using default %s.")

struct Names {
    KIVRA_LINKTUNE_NAMES(KIVRA_NAME_MEMBER)
};

// The namespace and the signed functions' targets are ModuleState's; its
// traverse and clear are the module's m_traverse and m_clear, after which the
// functions raise RuntimeError.
struct State : ModuleState {
    Names names{};
    // 0, and ("log",): the keywords of the settings' call. Made once, like
    // the names, and kept for the process's life.
    PyObject *zero = nullptr, *log_kwnames = nullptr;
};

// The module lives for the whole process: its state is a static object, whose
// references are let go of only by the module's m_clear, never by a
// destructor.
extern State state;

}  // namespace kivra::linktune
