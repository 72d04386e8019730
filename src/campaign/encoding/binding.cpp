// Argument binding with the host's wording (binding.h).
#include "campaign/encoding/binding.h"

namespace kivra::campaign::encoding {

namespace {

// Sets the TypeError that lists every missing required argument. At least one required slot must
// be null, which bind_args has checked; with an empty list the last-item access below would be out
// of range. If building the text fails, the function returns early and leaves that error set
// instead, and the caller returns -1 either way.
void raise_missing(const Signature &sig, PyObject **out) {
    nb::object missing = nb::steal(PyList_New(0));
    if (!missing.is_valid())
        return;
    for (Py_ssize_t i = 0; i < sig.required; ++i) {
        if (out[i])
            continue;
        nb::object r = nb::steal(PyObject_Repr(*sig.names[i]));
        if (!r.is_valid() || PyList_Append(missing.ptr(), r.ptr()) < 0)
            return;
    }
    Py_ssize_t n = PyList_GET_SIZE(missing.ptr());
    nb::object text;
    if (n == 1) {
        text = nb::borrow(PyList_GET_ITEM(missing.ptr(), 0));
    } else {
        // 'a' and 'b' / 'a', 'b', and 'c'
        nb::object head = nb::steal(PyList_GetSlice(missing.ptr(), 0, n - 1));
        nb::object sep = nb::steal(PyUnicode_FromString(", "));
        if (!head.is_valid() || !sep.is_valid())
            return;
        nb::object joined = nb::steal(PyUnicode_Join(sep.ptr(), head.ptr()));
        if (!joined.is_valid())
            return;
        // For two names the joined head is just the first, giving 'a' and 'b'. From three on, a
        // comma goes before "and".
        text = nb::steal(PyUnicode_FromFormat(n == 2 ? "%U and %U" : "%U, and %U", joined.ptr(),
                                              PyList_GET_ITEM(missing.ptr(), n - 1)));
        if (!text.is_valid())
            return;
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %U",
                 sig.qualname, n, n == 1 ? "" : "s", text.ptr());
}

}  // namespace

int bind_args(const Signature &sig, PyObject *const *args, size_t nargsf, PyObject *kwnames,
              PyObject **out) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Surplus positional arguments are not stored here; they are reported after the keywords, so
    // an unknown keyword is the error raised first.
    for (Py_ssize_t i = 0; i < sig.count; ++i)
        out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t slot = -1;
            for (Py_ssize_t i = 0; i < sig.count; ++i) {
                // Keyword names are usually interned, so comparing pointers finds them without
                // calling any comparison code.
                if (key == *sig.names[i]) {
                    slot = i;
                    break;
                }
            }
            if (slot < 0) {
                for (Py_ssize_t i = 0; i < sig.count; ++i) {
                    // Catches equal names that are different string objects, such as keys built at
                    // run time and passed with **. The comparison can itself raise.
                    int eq = PyObject_RichCompareBool(key, *sig.names[i], Py_EQ);
                    if (eq < 0)
                        return -1;
                    if (eq) {
                        slot = i;
                        break;
                    }
                }
            }
            if (slot < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                             sig.qualname, key);
                return -1;
            }
            // Example: default(enc, x, obj=y) has already filled slot 1 by position, so obj is
            // rejected.
            if (out[slot]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%S'",
                             sig.qualname, key);
                return -1;
            }
            // Vectorcall places keyword values straight after the positional ones, in kwnames
            // order.
            out[slot] = args[nargs + k];
        }
    }
    if (nargs > sig.count) {
        // increase_indent (1 required of 3) called with 4 reports "from 1 to 3"; default (2 of 2)
        // reports just "2". Both counts include self.
        if (sig.required < sig.count)
            PyErr_Format(PyExc_TypeError,
                         "%s() takes from %zd to %zd positional arguments but %zd were given",
                         sig.qualname, sig.required, sig.count, nargs);
        else
            PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                         sig.qualname, sig.count, sig.count == 1 ? "" : "s", nargs,
                         nargs == 1 ? "was" : "were");
        return -1;
    }
    // Optional slots may stay null; the caller supplies their defaults.
    for (Py_ssize_t i = 0; i < sig.required; ++i) {
        if (!out[i]) {
            raise_missing(sig, out);
            return -1;
        }
    }
    return 0;
}

}  // namespace kivra::campaign::encoding
