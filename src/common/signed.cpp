/*
 * Swaps an owner's functions for C ones that forward to the originals. sign() stores each original
 * at the table index its forwarder reads, and calls then go through that slot, methods by way of
 * call_as_method(). After clear() the slots are null and such calls raise RuntimeError.
 */
#include "common/signed.h"

namespace kivra {

int SignedFunctions::traverse(visitproc visit, void *arg) const {
    for (int i = 0; i < count; ++i)
        Py_VISIT(targets[i]);
    return 0;
}

void SignedFunctions::clear() {
    // Py_CLEAR empties the slot before dropping the reference, so code run by that release finds
    // null.
    for (int i = 0; i < count; ++i)
        Py_CLEAR(targets[i]);
    count = 0;
}

namespace detail {

PyObject *signed_cleared() {
    PyErr_SetString(PyExc_RuntimeError, "the module's state was cleared at shutdown");
    return nullptr;
}

PyObject *call_as_method(PyObject *target, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    if (!target)
        return signed_cleared();
    // args holds the positional values, then the keyword ones: nargs 2 with one keyword gives
    // total 3, so four slots with self. A total of 7 still fits in small; 8 allocates nine.
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    PyObject *small[8];
    PyObject **stack =
        total < 8 ? small
                  : static_cast<PyObject **>(PyMem_Malloc((total + 1) * sizeof(PyObject *)));
    if (!stack)
        return PyErr_NoMemory();
    stack[0] = self;
    for (Py_ssize_t i = 0; i < total; i++)
        stack[i + 1] = args[i];
    PyObject *r = PyObject_Vectorcall(target, stack, static_cast<size_t>(nargs + 1), kwnames);
    if (stack != small)
        PyMem_Free(stack);
    return r;
}

void sign(nanobind::handle owner, PyMethodDef *defs, bool methods, SignedFunctions &table,
          const Forwarders &forwarders) {
    namespace nb = nanobind;
    nb::object module_name = owner.attr("__name__");
    for (PyMethodDef *def = defs; def->ml_name; ++def) {
        if (table.count == SignedFunctions::kMax) {
            PyErr_SetString(PyExc_SystemError, "too many signed functions in one module");
            throw nb::python_error();
        }
        // Read before the attribute is replaced; afterwards this would fetch the forwarding
        // function, which would then call itself.
        nb::object target = owner.attr(def->ml_name);
        def->ml_meth = forwarders[table.count];
        def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
        nb::object fn = nb::steal(
            methods ? PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(owner.ptr()), def)
                    : PyCFunction_NewEx(def, owner.ptr(), module_name.ptr()));
        // Bound through an instance-method wrapper, as a Python function
        // binds: 3.13's inspect binds a method descriptor of __init__ to
        // the class itself, which the descriptor refuses; the wrapper still
        // hands the descriptor (and its __objclass__) to class access.
        if (fn.is_valid() && methods)
            fn = nb::steal(PyInstanceMethod_New(fn.ptr()));
        if (!fn.is_valid())
            throw nb::python_error();
        // Stored before the attribute is set, so the new function has its target once it can be
        // reached.
        table.targets[table.count++] = target.release().ptr();
        if (PyObject_SetAttrString(owner.ptr(), def->ml_name, fn.ptr()) < 0)
            throw nb::python_error();
    }
}

}  // namespace detail

}  // namespace kivra
