// ResultCounter_representer's rule (see rules.h).
#include "campaign/yaml/rules.h"

#include "campaign/capi.h"
#include "campaign/state.h"

namespace kivra::campaign::rules {

namespace {

// `key, value = item`, as the host unpacks it: its own errors, by version.
constexpr const char kUnpackPairSource[] = R"PY(
def unpack_pair(item):
    key, value = item
    return key, value
)PY";

}  // namespace

// One dict serves as both globals and locals, so a top-level `def` in the source ends up as an
// entry of the namespace returned.
PyObject *run_source(const char *source) {
    object ns = own(PyDict_New());
    if (!ns.is_valid() || PyDict_SetItem(ns.ptr(), names.dunder_builtins, PyEval_GetBuiltins()) < 0)
        return nullptr;
    object r = own(PyRun_String(source, Py_file_input, ns.ptr(), ns.ptr()));
    if (!r.is_valid())
        return nullptr;
    return ns.release().ptr();
}

int init_yaml_rules() {
    // A repeated call keeps the function already made.
    if (state.yaml.unpack_pair)
        return 0;
    object ns = own(run_source(kUnpackPairSource));
    if (!ns.is_valid())
        return -1;
    PyObject *f = PyDict_GetItemWithError(ns.ptr(), names.unpack_pair);
    if (!f) {
        // A missing key gives nullptr with no exception set, so one is set here: -1 must come with
        // an exception.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "unpack_pair was not defined");
        return -1;
    }
    // The lookup only borrowed the function from `ns`, which is released on return, so the state
    // needs a reference of its own.
    state.yaml.unpack_pair = Py_NewRef(f);
    return 0;
}

PyObject *unpack_pair(PyObject *item) {
    // Exact types only: a subclass may define its own `__iter__`, which the host's unpacking would
    // run. A wrong length also falls through, so that Python raises the error.
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2)
        return Py_NewRef(item);
    if (PyList_CheckExact(item) && PyList_GET_SIZE(item) == 2)
        return PyTuple_Pack(2, PyList_GET_ITEM(item, 0), PyList_GET_ITEM(item, 1));
    if (!state.yaml.unpack_pair)
        return state_cleared();
    return PyObject_CallOneArg(state.yaml.unpack_pair, item);
}

int counter_entry(PyObject *key) {
    PyObject *const entries[2] = {names.total, names.success_rate};
    for (int i = 0; i < 2; ++i)
        if (key == entries[i])
            return i + 1;
    if (PyUnicode_CheckExact(key)) {
        // The lengths, 5 and 12, differ, so at most one text comparison is made.
        for (int i = 0; i < 2; ++i)
            if (PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(entries[i]) &&
                PyUnicode_Compare(key, entries[i]) == 0)
                return i + 1;
        return 0;
    }
    // No dict holds an unhashable key: it is neither.
    if (Py_TYPE(key)->tp_hash == PyObject_HashNotImplemented)
        return 0;
    // This may run the key's own `__hash__`. -1 is never a valid hash, only the sign of an error.
    Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1)
        return -1;
    for (int i = 0; i < 2; ++i) {
        if (hash != PyObject_Hash(entries[i]))
            continue;
        // The held key on the left, as a dict compares it with the one asked for.
        int eq = PyObject_RichCompareBool(key, entries[i], Py_EQ);
        // Unequal despite the same hash: the other name is still tried.
        if (eq != 0)
            return eq < 0 ? -1 : i + 1;
    }
    return 0;
}

// With items [("a", 1), ("total", 9)], total 5 and rate 0.5, the result is [("a", 1), ("total",
// 5), ("success_rate", 0.5)].
PyObject *counter_pairs(PyObject *listed, PyObject *total, PyObject *rate) {
    PyObject *const entries[2] = {names.total, names.success_rate};
    PyObject *const computed[2] = {total, rate};
    object pairs = own(PyList_New(0));
    if (!pairs.is_valid())
        return nullptr;
    bool held[2] = {false, false};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed); ++i) {
        // Held across the unpacking and the key comparison, which may both run Python code.
        object item = ref(PyList_GET_ITEM(listed, i));
        object pair = own(unpack_pair(item.ptr()));
        if (!pair.is_valid())
            return nullptr;
        int entry = counter_entry(PyTuple_GET_ITEM(pair.ptr(), 0));
        if (entry < 0)
            return nullptr;
        if (entry) {
            held[entry - 1] = true;
            // A new tuple, because `pair` may be the listed item itself. It keeps the item's own
            // key object, which may be equal to the name without being an exact str.
            pair = own(PyTuple_Pack(2, PyTuple_GET_ITEM(pair.ptr(), 0), computed[entry - 1]));
            if (!pair.is_valid())
                return nullptr;
        }
        if (PyList_Append(pairs.ptr(), pair.ptr()) < 0)
            return nullptr;
    }
    for (int i = 0; i < 2; ++i) {
        if (held[i])
            continue;
        object pair = own(PyTuple_Pack(2, entries[i], computed[i]));
        if (!pair.is_valid() || PyList_Append(pairs.ptr(), pair.ptr()) < 0)
            return nullptr;
    }
    return pairs.release().ptr();
}

}  // namespace kivra::campaign::rules
