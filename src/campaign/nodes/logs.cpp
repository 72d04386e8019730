// Log-file measurements shared by Plugin and Section: where a node's output
// begins in its log file and how much it wrote there.
#include "campaign/nodes/internal.h"

namespace kivra::campaign::nodes {

namespace {

// logs["begin"] = os.path.getsize(logfile), or 0 when that raises OSError.
int measure_begin(PyObject *logs, PyObject *logfile) {
    object size = own(os_path_call(names.getsize, logfile));
    if (!size.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_OSError))
            return -1;
        PyErr_Clear();
        size = own(PyLong_FromLong(0));
        if (!size.is_valid())
            return -1;
    }
    return PyObject_SetItem(logs, names.begin, size.ptr());
}

// The last log file name stored (state.nodes.last_log_name): the sections of
// a script all log to the script's file, so they can share one string
// instead of one each.
PyObject *shared_log_name(PyObject *name) {
    if (PyUnicode_CheckExact(name) && state.nodes.last_log_name &&
        PyUnicode_CheckExact(state.nodes.last_log_name) &&
        PyUnicode_GET_LENGTH(name) == PyUnicode_GET_LENGTH(state.nodes.last_log_name) &&
        PyUnicode_Compare(name, state.nodes.last_log_name) == 0) {
        Py_DECREF(name);
        return Py_NewRef(state.nodes.last_log_name);
    }
    if (PyUnicode_CheckExact(name))
        Py_XSETREF(state.nodes.last_log_name, Py_NewRef(name));
    return name;
}

}  // namespace

// "file" = basename(logfile), then "begin".
int start_logs(PyObject *self, PyObject *logfile) {
    object logs = own(get(self, names.logs));
    if (!logs.is_valid())
        return -1;
    PyObject *named = os_path_call(names.basename, logfile);
    object base = own(named ? shared_log_name(named) : nullptr);
    if (!base.is_valid())
        return -1;
    if (PyObject_SetItem(logs.ptr(), names.file, base.ptr()) < 0)
        return -1;
    object lf = own(get(self, names.logfile));
    if (!lf.is_valid())
        return -1;
    return measure_begin(logs.ptr(), lf.ptr());
}

// logs["size"] = os.path.getsize(logfile) - logs["begin"], or -1 on OSError.
int measure_size(PyObject *logs, PyObject *logfile) {
    object now = own(os_path_call(names.getsize, logfile));
    object grown;
    if (now.is_valid()) {
        object begin = own(PyObject_GetItem(logs, names.begin));
        if (begin.is_valid())
            grown = own(PyNumber_Subtract(now.ptr(), begin.ptr()));
    }
    if (!grown.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_OSError))
            return -1;
        PyErr_Clear();
        grown = own(PyLong_FromLong(-1));
        if (!grown.is_valid())
            return -1;
    }
    return PyObject_SetItem(logs, names.size, grown.ptr());
}

}  // namespace kivra::campaign::nodes
