// Native readers of the framework's result values and counters, and the
// reference code they are checked against at import (see values.h).
#include "campaign/values.h"

#include <Python.h>
#include <datetime.h>
#include "campaign/state.h"
#include "common/capi.h"

namespace kivra::campaign::values {
namespace {

ValueState &V = state.values;

inline PyTypeObject *result_type() {
    return reinterpret_cast<PyTypeObject *>(V.test_result);
}
inline PyTypeObject *counter_type() {
    return reinterpret_cast<PyTypeObject *>(V.result_counter);
}
inline PyObject *slot_at(PyObject *o, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + offset);
}

// The framework's ResultCounter.total and .success_rate for a data dict whose
// counts are plain integers small enough that every step below is exact, as
// it is in the host: sum() from 0 over the seven counted keys (a missing key
// counts 0); then 0.0 for a zero total, else (passed + passx) * 100.0 / total
// in double arithmetic. false: leave it to the properties.
bool native_counts(PyObject *data, long long *total, double *rate) {
    constexpr long long kExact = 1LL << 52;
    long long sum = 0, passed = 0;
    const Py_ssize_t n = PyTuple_GET_SIZE(V.counted);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *key = PyTuple_GET_ITEM(V.counted, i);
        PyObject *v = PyDict_GetItemWithError(data, key);
        if (!v) {
            if (PyErr_Occurred())
                return false;
            continue;
        }
        if (!PyLong_CheckExact(v))
            return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || x > kExact || x < -kExact)
            return false;
        sum += x;
        if (V.counted_passes & (1u << i))
            passed += x;
    }
    if (sum > 2 * kExact || sum < -2 * kExact)
        return false;
    *total = sum;
    *rate = sum ? static_cast<double>(passed) * 100.0 / static_cast<double>(sum) : 0.0;
    return true;
}

// Whether writing data's items can run no code: str keys, plain scalar values.
bool plain_counts(PyObject *data) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(data, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k) ||
            !(PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
              v == Py_None || PyBool_Check(v)))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Set-up: what the framework's code is, checked against the reference

// The properties and methods the native readers stand in for, as the
// framework writes them. One is read natively only if its code is exactly
// this. The classes bear the framework's names: before 3.11 a nested
// function's qualified name is one of its code's constants.
constexpr const char kReferenceSource[] = R"PY(
import types

def same(a, b):
    if (a.co_code != b.co_code or a.co_names != b.co_names
            or a.co_varnames != b.co_varnames or a.co_argcount != b.co_argcount
            or a.co_kwonlyargcount != b.co_kwonlyargcount or a.co_flags != b.co_flags
            or len(a.co_consts) != len(b.co_consts)):
        return False
    for x, y in zip(a.co_consts, b.co_consts):
        if isinstance(x, types.CodeType):
            if not isinstance(y, types.CodeType) or not same(x, y):
                return False
        elif type(x) is not type(y) or x != y:
            return False
    return True

class TestResult:
    @property
    def value(self):
        return self._value

    @property
    def reason(self):
        return self._reason

    @property
    def data(self):
        return self._data

    def __eq__(self, other):
        if isinstance(other, TestResult):
            return self._value == other._value
        return NotImplemented

    def __add__(self, other):
        if isinstance(other, TestResult):
            return other if other.severity > self.severity else self
        if type(other) is int and other == 0:
            return self
        return NotImplemented

    def __radd__(self, other):
        if type(other) is int and other == 0:
            return self
        return NotImplemented

    @property
    def severity(self):
        """Rank in the combination order, 0 for the mildest."""
        return _SEVERITY[self._value]


class ResultCounter:
    def __getitem__(self, key):
        return self.data.get(key, 0)

    def __setitem__(self, key, value):
        self.data[key] = value

    @property
    def total(self):
        data = self.data
        return sum(data.get(key, 0) for key in _COUNTED)

    @property
    def success_rate(self):
        total = self.total
        if not total:
            return 0.0
        data = self.data
        return (data.get("passed", 0) + data.get("passx", 0)) * 100.0 / total
)PY";

// Whether the two code objects do the same (the reference's `same`).
bool same_code(PyObject *same, PyObject *a, PyObject *b) {
    PyObject *r = PyObject_CallFunctionObjArgs(same, a, b, nullptr);
    bool ok = r == Py_True;
    Py_XDECREF(r);
    return ok;
}

// cls.<name> (borrowed) if it is a function whose code is the reference's.
PyObject *matching_function(PyTypeObject *cls, PyTypeObject *ref, PyObject *same, PyObject *name) {
    PyObject *f = _PyType_Lookup(cls, name), *rf = _PyType_Lookup(ref, name);
    if (!f || !rf || !PyFunction_Check(f) || !PyFunction_Check(rf))
        return nullptr;
    return same_code(same, PyFunction_GET_CODE(f), PyFunction_GET_CODE(rf)) ? f : nullptr;
}

// cls.<name> (borrowed) if it is a plain property whose getter's code is the
// reference's.
PyObject *matching_property(PyTypeObject *cls, PyTypeObject *ref, PyObject *same, PyObject *name) {
    PyObject *prop = _PyType_Lookup(cls, name), *ref_prop = _PyType_Lookup(ref, name);
    if (!prop || !ref_prop || !Py_IS_TYPE(prop, &PyProperty_Type))
        return nullptr;
    PyObject *fget = PyObject_GetAttr(prop, names.fget);
    PyObject *ref_fget = fget ? PyObject_GetAttr(ref_prop, names.fget) : nullptr;
    bool ok = ref_fget && PyFunction_Check(fget) && PyFunction_Check(ref_fget) &&
              same_code(same, PyFunction_GET_CODE(fget), PyFunction_GET_CODE(ref_fget));
    Py_XDECREF(fget);
    Py_XDECREF(ref_fget);
    return ok ? prop : nullptr;
}

// The property's guard and the code its getter runs (with the builtins it reads).
bool guard_property(guard::GuardSet &g, PyObject *prop) {
    guard::PropertyGuard *p = g.add_property(prop);
    return p && g.add_function_code(p->getter());
}

// isinstance, type and int of the builtins are the host's own.
bool real_builtins() {
    PyObject *b = PyEval_GetBuiltins();
    PyObject *isinstance = guard::dict_peek(b, names.b_isinstance);
    return isinstance && PyCFunction_Check(isinstance) &&
           guard::dict_peek(b, names.type) == reinterpret_cast<PyObject *>(&PyType_Type) &&
           guard::dict_peek(b, names.b_int) == reinterpret_cast<PyObject *>(&PyLong_Type);
}

// TestResult: value, reason and data return the slots _value, _reason, _data.
bool record_readers(PyTypeObject *tr, PyTypeObject *ref, PyObject *same) {
    if (tr->tp_getattro != PyObject_GenericGetAttr || !V.readers.add_class(tr))
        return false;
    PyObject *fields[3] = {names.value, names.reason, names.data};
    PyObject *slots[3] = {names._value, names._reason, names._data};
    for (int i = 0; i < 3; ++i) {
        PyObject *prop = matching_property(tr, ref, same, fields[i]);
        if (!prop || !guard_property(V.readers, prop) ||
            (V.result_offsets[i] = slot_offset(tr, slots[i])) <= 0)
            return false;
    }
    return true;
}

// TestResult.__eq__, read by the VALUE_IGNORE test of every node.
bool record_eq(PyTypeObject *tr, PyTypeObject *ref, PyObject *same) {
    PyObject *eq = matching_function(tr, ref, same, names.dunder_eq);
    if (!eq || tr->tp_richcompare != ref->tp_richcompare || !Py_IS_TYPE(tr, &PyType_Type) ||
        !real_builtins())
        return false;
    V.eq_slot = ref->tp_richcompare;
    return V.eq.add_class(tr) && V.eq.add_function_code(eq) &&
           V.eq.add_item(PyFunction_GET_GLOBALS(eq), names.g_TestResult);
}

// TestResult's +, radd and severity.
bool record_add(PyTypeObject *tr, PyTypeObject *ref, PyObject *same) {
    if (!tr->tp_as_number || !ref->tp_as_number ||
        tr->tp_as_number->nb_add != ref->tp_as_number->nb_add || tr->tp_as_number->nb_inplace_add ||
        _PyType_Lookup(tr, names.dunder_iadd) || !real_builtins())
        return false;
    PyObject *add = matching_function(tr, ref, same, names.dunder_add);
    PyObject *radd = add ? matching_function(tr, ref, same, names.dunder_radd) : nullptr;
    PyObject *severity = radd ? matching_property(tr, ref, same, names.severity) : nullptr;
    if (!severity)
        return false;
    PyObject *g = PyFunction_GET_GLOBALS(add);
    if (PyFunction_GET_GLOBALS(radd) != g || !PyDict_CheckExact(g))
        return false;
    V.nb_add = tr->tp_as_number->nb_add;
    V.result_globals = Py_NewRef(g);
    guard::PropertyGuard *rank = V.add.add_property(severity);
    return rank && PyFunction_GET_GLOBALS(rank->getter()) == g &&
           V.add.add_function_code(rank->getter()) && V.add.add_class(tr) &&
           V.add.add_function_code(add) && V.add.add_function_code(radd) &&
           V.add.add_item(g, names.g_TestResult);
}

// ResultCounter: total and success_rate over the counts in data.
bool record_totals(PyTypeObject *rc, PyTypeObject *ref, PyObject *same) {
    if (rc->tp_getattro != PyObject_GenericGetAttr || !V.totals.add_class(rc))
        return false;
    PyObject *total = matching_property(rc, ref, same, names.total);
    PyObject *rate = total ? matching_property(rc, ref, same, names.success_rate) : nullptr;
    if (!rate || !guard_property(V.totals, total) || !guard_property(V.totals, rate))
        return false;
    // total reads _COUNTED (and sum(), guarded with its code) at each call.
    PyObject *fget = PyObject_GetAttr(total, names.fget);
    if (!fget)
        return false;
    PyObject *g = PyFunction_GET_GLOBALS(fget);
    Py_DECREF(fget);
    guard::BindingGuard *counted = V.totals.add_item(g, names._COUNTED);
    if (!counted || !PyTuple_CheckExact(counted->value()) ||
        PyTuple_GET_SIZE(counted->value()) > 32)
        return false;
    V.counted = Py_NewRef(counted->value());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(V.counted); ++i) {
        PyObject *k = PyTuple_GET_ITEM(V.counted, i);
        if (!PyUnicode_CheckExact(k))
            return false;
        if (PyUnicode_CompareWithASCIIString(k, "passed") == 0 ||
            PyUnicode_CompareWithASCIIString(k, "passx") == 0)
            V.counted_passes |= 1u << i;
    }
    return true;
}

// ResultCounter's __getitem__ and __setitem__ over its data slot.
bool record_items(PyTypeObject *rc, PyTypeObject *ref, PyObject *same) {
    PyObject *get = matching_function(rc, ref, same, names.dunder_getitem);
    PyObject *set = get ? matching_function(rc, ref, same, names.dunder_setitem) : nullptr;
    Py_ssize_t offset = set ? slot_offset(rc, names.data) : -1;
    if (offset <= 0 || !rc->tp_as_mapping || !ref->tp_as_mapping ||
        rc->tp_as_mapping->mp_subscript != ref->tp_as_mapping->mp_subscript ||
        rc->tp_as_mapping->mp_ass_subscript != ref->tp_as_mapping->mp_ass_subscript)
        return false;
    V.mp_subscript = rc->tp_as_mapping->mp_subscript;
    V.mp_ass_subscript = rc->tp_as_mapping->mp_ass_subscript;
    V.counter_data_offset = offset;
    return V.items.add_class(rc) && V.items.add_function_code(get) &&
           V.items.add_function_code(set);
}

// Each fast path whose facts could not all be recorded stays off; any error
// of the recording is cleared (the import goes on, the generic routes run).
void record_all() {
    auto *tr = result_type();
    auto *rc = counter_type();
    PyObject *ns = PyDict_New();
    if (!ns || PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) < 0) {
        Py_XDECREF(ns);
        return;
    }
    PyObject *r = PyRun_String(kReferenceSource, Py_file_input, ns, ns);
    Py_XDECREF(r);
    PyObject *same = r ? PyDict_GetItemString(ns, "same") : nullptr;
    PyObject *ref_result = r ? PyDict_GetItemString(ns, "TestResult") : nullptr;
    PyObject *ref_counter = r ? PyDict_GetItemString(ns, "ResultCounter") : nullptr;
    if (same && ref_result && ref_counter && PyType_Check(ref_result) &&
        PyType_Check(ref_counter)) {
        auto *ref = reinterpret_cast<PyTypeObject *>(ref_result);
        auto *cref = reinterpret_cast<PyTypeObject *>(ref_counter);
        auto attempt = [](bool ok, bool &known, guard::GuardSet &g) {
            if (!ok) {
                PyErr_Clear();
                g.clear();
            }
            known = ok;
        };
        attempt(record_readers(tr, ref, same), V.readers_known, V.readers);
        if (V.readers_known) {
            attempt(record_eq(tr, ref, same), V.eq_known, V.eq);
            if (V.eq_known)
                attempt(record_add(tr, ref, same), V.add_known, V.add);
        }
        attempt(record_totals(rc, cref, same), V.totals_known, V.totals);
        if (V.totals_known)
            attempt(record_items(rc, cref, same), V.items_known, V.items);
    }
    Py_DECREF(ns);
    PyErr_Clear();
}

}  // namespace

int init(PyObject *) {
    PyDateTime_IMPORT;
    V.test_result = Py_XNewRef(guard::dict_peek(module_dict, names.g_TestResult));
    V.result_counter = Py_XNewRef(guard::dict_peek(module_dict, names.g_ResultCounter));
    if (PyDateTimeAPI && V.test_result && V.result_counter &&
        Py_IS_TYPE(V.test_result, &PyType_Type) && Py_IS_TYPE(V.result_counter, &PyType_Type) &&
        (V.zero = PyLong_FromLong(0)))
        record_all();
    if (PyErr_Occurred())
        PyErr_Clear();
    for (const guard::Routes *r :
         {&V.readers_route, &V.totals_route, &V.eq_route, &V.add_route, &V.items_route})
        state.routes.push_back(r);
    return 0;
}

// ---------------------------------------------------------------------------
// The readers

bool result_readers_native() {
    bool ok = V.readers_known && V.readers.intact();
    ok ? V.readers_route.note_native() : V.readers_route.note_generic();
    return ok;
}

bool counter_readers_native() {
    bool ok = V.totals_known && V.totals.intact();
    ok ? V.totals_route.note_native() : V.totals_route.note_generic();
    return ok;
}

bool result_slots(PyObject *o, PyObject **value, PyObject **reason, PyObject **data) {
    if (!V.readers_known || !Py_IS_TYPE(o, result_type()))
        return false;
    PyObject *got[3];
    for (int i = 0; i < 3; ++i)
        if (!(got[i] = slot_at(o, V.result_offsets[i])))
            return false;  // unset: the property's AttributeError
    *value = Py_NewRef(got[0]);
    *reason = Py_NewRef(got[1]);
    *data = Py_NewRef(got[2]);
    return true;
}

bool native_totals(PyObject *o, PyObject *data, long long *total, double *rate) {
    return V.totals_known && Py_IS_TYPE(o, counter_type()) && PyDict_CheckExact(data) &&
           plain_counts(data) && native_counts(data, total, rate);
}

guard::Outcome counter_totals(PyObject *o, PyObject **total, PyObject **rate) {
    if (!V.totals_known || !Py_IS_TYPE(o, counter_type()))
        return guard::Outcome::declined();
    PyObject *data = PyObject_GetAttr(o, names.data);
    if (!data)
        return guard::Outcome::error();
    long long t;
    double r;
    bool native = native_totals(o, data, &t, &r);
    Py_DECREF(data);
    if (!native)
        return guard::Outcome::declined();
    *total = PyLong_FromLongLong(t);
    *rate = *total ? PyFloat_FromDouble(r) : nullptr;
    if (!*rate) {
        Py_CLEAR(*total);
        return guard::Outcome::error();
    }
    return guard::Outcome::done();
}

bool result_outside_ignore(PyObject *v) {
    // An exact date-time's comparison with anything but a date answers
    // NotImplemented, in C.
    if (PyDateTimeAPI && Py_IS_TYPE(v, PyDateTimeAPI->DateTimeType))
        return true;
    PyTypeObject *tr = result_type();
    if (!tr || Py_TYPE(v) != tr)
        return false;
    // The class as recorded (so __eq__ is the recorded function), isinstance()
    // asking no metaclass, and the names __eq__ reads bound as at import:
    // None, [] and {} then each compare unequal without a side effect.
    bool ok = V.eq_known && Py_IS_TYPE(tr, &PyType_Type) && tr->tp_richcompare == V.eq_slot &&
              V.eq.intact();
    ok ? V.eq_route.note_native() : V.eq_route.note_generic();
    return ok;
}

namespace {

// _SEVERITY[r._value] as an exact int, or nullptr (borrowed; no error set):
// then the generic + runs and raises, or not, exactly.
PyObject *severity_of(PyObject *r) {
    PyObject *table = guard::dict_peek(V.result_globals, names._SEVERITY);
    PyObject *value = slot_at(r, V.result_offsets[0]);
    if (!table || !PyDict_CheckExact(table) || !value || !PyUnicode_CheckExact(value))
        return nullptr;
    PyObject *rank = guard::dict_peek(table, value);
    return rank && PyLong_CheckExact(rank) ? rank : nullptr;
}

// The counts dictionary of an exact ResultCounter whose item access is the
// reference's, for an exact str key; nullptr otherwise (borrowed, no error).
PyObject *counts_for(PyObject *c, PyObject *key) {
    PyTypeObject *rc = counter_type();
    if (!rc || !Py_IS_TYPE(c, rc))
        return nullptr;
    PyObject *data = nullptr;
    if (V.items_known && PyUnicode_CheckExact(key) &&
        rc->tp_as_mapping->mp_subscript == V.mp_subscript &&
        rc->tp_as_mapping->mp_ass_subscript == V.mp_ass_subscript && V.items.intact()) {
        data = slot_at(c, V.counter_data_offset);
        if (data && !PyDict_CheckExact(data))
            data = nullptr;
    }
    data ? V.items_route.note_native() : V.items_route.note_generic();
    return data;
}

}  // namespace

guard::Outcome counter_get(PyObject *c, PyObject *key) {
    PyObject *data = counts_for(c, key);
    if (!data)
        return guard::Outcome::declined();
    PyObject *v = PyDict_GetItemWithError(data, key);
    if (!v) {
        if (PyErr_Occurred())
            return guard::Outcome::error();
        v = V.zero;
    }
    return guard::Outcome::done(Py_NewRef(v));
}

guard::Outcome counter_set(PyObject *c, PyObject *key, PyObject *value) {
    PyObject *data = counts_for(c, key);
    if (!data)
        return guard::Outcome::declined();
    return PyDict_SetItem(data, key, value) < 0 ? guard::Outcome::error() : guard::Outcome::done();
}

guard::Outcome copy_counts(PyObject *source, PyObject *target, PyObject *const *keys, int n) {
    PyObject *from = n > 0 ? counts_for(source, keys[0]) : nullptr;
    PyObject *to = from ? counts_for(target, keys[0]) : nullptr;
    if (!to || !plain_counts(from) || !plain_counts(to))
        return guard::Outcome::declined();
    for (int i = 0; i < n; ++i)
        if (!PyUnicode_CheckExact(keys[i]))
            return guard::Outcome::declined();
    for (int i = 0; i < n; ++i) {
        PyObject *v = PyDict_GetItemWithError(from, keys[i]);
        if (!v && PyErr_Occurred())
            return guard::Outcome::error();
        if (PyDict_SetItem(to, keys[i], v ? v : V.zero) < 0)
            return guard::Outcome::error();
    }
    return guard::Outcome::done();
}

guard::Outcome add_results(PyObject *a, PyObject *b) {
    PyTypeObject *tr = result_type();
    if (!tr || !Py_IS_TYPE(b, tr))
        return guard::Outcome::declined();
    PyObject *sum = nullptr;
    if (V.add_known && Py_IS_TYPE(tr, &PyType_Type) && tr->tp_as_number->nb_add == V.nb_add &&
        !tr->tp_as_number->nb_inplace_add && V.add.intact()) {
        if (PyLong_CheckExact(a)) {
            // int + result: int declines, then __radd__ answers for exactly 0.
            int overflow = 0;
            long v = PyLong_AsLongAndOverflow(a, &overflow);
            if (v == 0 && !overflow)
                sum = b;
        } else if (Py_IS_TYPE(a, tr)) {
            // other.severity > self.severity, the other's first.
            PyObject *sb = severity_of(b), *sa = sb ? severity_of(a) : nullptr;
            int higher = sa ? PyObject_RichCompareBool(sb, sa, Py_GT) : -1;
            if (higher >= 0)
                sum = higher ? b : a;
            else
                PyErr_Clear();
        }
    }
    if (!sum) {
        V.add_route.note_generic();
        return guard::Outcome::declined();
    }
    V.add_route.note_native();
    return guard::Outcome::done(Py_NewRef(sum));
}

}  // namespace kivra::campaign::values
