// Native readers of the framework's result values and counters, and the
// reference code they are checked against at import (see values.h).
#include "values.h"

#include <Python.h>
#include <datetime.h>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#endif

#include "state.h"

namespace kivra::campaign::values {
namespace {

struct Originals {
    PyObject *test_result = nullptr, *result_counter = nullptr;
    PyObject *s_class = nullptr, *s_slotnames = nullptr;
    // Result values and counters read natively (see record_value_readers).
    static constexpr int kResultFields = 3, kCounterProps = 2;
    bool results_known = false, counters_known = false;
    Watched result_w, counter_w;
    PyObject *result_props[kResultFields] = {}, *result_fgets[kResultFields] = {},
             *result_codes[kResultFields] = {};
    Py_ssize_t result_offsets[kResultFields] = {};
    PyObject *counter_props[kCounterProps] = {}, *counter_fgets[kCounterProps] = {},
             *counter_codes[kCounterProps] = {};
    PyObject *results_globals = nullptr, *results_builtins = nullptr;
    PyObject *counted = nullptr, *sum_builtin = nullptr;
    unsigned counted_passes = 0;  // bit i: _COUNTED[i] is "passed" or "passx"
    PyObject *s_fget = nullptr, *s_COUNTED = nullptr, *s_sum = nullptr;
    // TestResult.__eq__, when its code is the reference's: it answers
    // NotImplemented for anything that isinstance() finds is no TestResult.
    bool result_eq_known = false;
    PyObject *result_eq = nullptr, *result_eq_code = nullptr, *isinstance_builtin = nullptr;
    richcmpfunc result_eq_slot = nullptr;  // what a class gets for a Python __eq__
    PyObject *s_TestResult = nullptr, *s_isinstance = nullptr, *s_eq = nullptr;
    PyObject *zero = nullptr;  // the 0 a missing count reads as
    // TestResult's +, when __add__, __radd__ and severity are the reference's:
    // the operand of higher _SEVERITY wins, ties keep the left one, and 0 +
    // r is r.
    bool result_add_known = false;
    PyObject *result_add = nullptr, *result_add_code = nullptr, *result_radd = nullptr,
             *result_radd_code = nullptr, *severity_prop = nullptr, *severity_fget = nullptr,
             *severity_code = nullptr, *result_globals = nullptr, *result_builtins = nullptr;
    binaryfunc result_nb_add = nullptr;
    PyObject *s_SEVERITY = nullptr, *s_type = nullptr, *s_int = nullptr;
    PyObject *type_builtin = nullptr, *int_builtin = nullptr;
    // ResultCounter's item access, when __getitem__ and __setitem__ are the
    // reference's: the counts dictionary in its data slot, 0 for a missing key.
    bool counter_items_known = false;
    PyObject *counter_get = nullptr, *counter_get_code = nullptr, *counter_set = nullptr,
             *counter_set_code = nullptr;
    binaryfunc counter_mp_subscript = nullptr;
    objobjargproc counter_mp_ass_subscript = nullptr;
    Py_ssize_t counter_data_offset = -1;
};

Originals orig;

// A type's version tag changes whenever the type or one of its bases is
// modified (an attribute set or deleted, its bases replaced), and a tag is
// never handed out twice. 0 when no tag could be assigned.
unsigned type_tag(PyTypeObject *tp) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Type_AssignVersionTag(tp))
        return 0;
    return tp->tp_version_tag;
#else
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        // A method-cache lookup assigns the tag.
        (void)_PyType_Lookup(tp, orig.s_class);
        if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG))
            return 0;
    }
    return tp->tp_version_tag;
#endif
}

bool same_items(PyObject *a, PyObject *b) {
    if (!a || !b || !PyTuple_Check(a) || !PyTuple_Check(b) || PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i)
        if (PyTuple_GET_ITEM(a, i) != PyTuple_GET_ITEM(b, i))
            return false;
    return true;
}

}  // namespace

// dict[key] as a borrowed reference; nullptr when absent (errors cleared:
// every caller treats absence as "not the original").
PyObject *lookup(PyObject *dict, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (!v)
        PyErr_Clear();
    return v;
}

bool watch(PyTypeObject *tp, Watched &w) {
    if (PyType_HasFeature(tp, Py_TPFLAGS_IMMUTABLETYPE))
        return true;  // nothing to watch (a built-in class such as type)
    w.tag = type_tag(tp);
    w.dict = tp->tp_dict ? PyDict_Copy(tp->tp_dict) : nullptr;
    w.mro = Py_XNewRef(tp->tp_mro);
    return w.tag && w.dict && w.mro;
}

// Whether the class is as recorded. A new tag means it was changed since;
// it is as recorded again when its namespace holds the same objects under
// the same names and its bases are the same (the new tag is then adopted).
bool unchanged(PyTypeObject *tp, Watched &w) {
    if (PyType_HasFeature(tp, Py_TPFLAGS_IMMUTABLETYPE))
        return true;
    unsigned now = type_tag(tp);
    if (!now || !w.tag)
        return false;
    if (now == w.tag)
        return true;
    PyObject *d = tp->tp_dict;
    if (!d || !same_items(tp->tp_mro, w.mro))
        return false;
    // copy and pickle cache __slotnames__ on a class with slots; nothing
    // else reads it.
    auto size = [](PyObject *dict) {
        return PyDict_GET_SIZE(dict) - (lookup(dict, orig.s_slotnames) ? 1 : 0);
    };
    if (size(d) != size(w.dict))
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(w.dict, &pos, &k, &v))
        if (k != orig.s_slotnames && lookup(d, k) != v)
            return false;
    w.tag = now;
    return true;
}

namespace {

// Whether result values and counters may be read natively in this call: the
// framework's classes, their properties and what those read are as recorded.
bool property_unchanged(PyObject *prop, PyObject *fget, PyObject *code) {
    PyObject *now = PyObject_GetAttr(prop, orig.s_fget);  // a property can be re-initialised
    if (!now) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(now);
    return now == fget && PyFunction_GET_CODE(fget) == code;
}

bool results_native() {
    if (!orig.results_known ||
        !unchanged(reinterpret_cast<PyTypeObject *>(orig.test_result), orig.result_w))
        return false;
    for (int i = 0; i < Originals::kResultFields; ++i)
        if (!property_unchanged(orig.result_props[i], orig.result_fgets[i], orig.result_codes[i]))
            return false;
    return true;
}

bool counters_native() {
    if (!orig.counters_known ||
        !unchanged(reinterpret_cast<PyTypeObject *>(orig.result_counter), orig.counter_w))
        return false;
    for (int i = 0; i < Originals::kCounterProps; ++i)
        if (!property_unchanged(orig.counter_props[i], orig.counter_fgets[i], orig.counter_codes[i]))
            return false;
    // total reads _COUNTED and sum() at each call.
    return lookup(orig.results_globals, orig.s_COUNTED) == orig.counted &&
           !lookup(orig.results_globals, orig.s_sum) &&
           lookup(orig.results_builtins, orig.s_sum) == orig.sum_builtin;
}

// The framework's ResultCounter.total and .success_rate for a data dict whose
// counts are plain integers small enough that every step below is exact, as
// it is in the host: sum() from 0 over the seven counted keys (a missing key
// counts 0); then 0.0 for a zero total, else (passed + passx) * 100.0 / total
// in double arithmetic. false: leave it to the properties.
bool native_counts(PyObject *data, long long *total, double *rate) {
    constexpr long long kExact = 1LL << 52;
    long long sum = 0, passed = 0;
    const Py_ssize_t n = PyTuple_GET_SIZE(orig.counted);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *key = PyTuple_GET_ITEM(orig.counted, i);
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
        if (orig.counted_passes & (1u << i))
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
// Set-up

PyObject *interned(const char *text) { return PyUnicode_InternFromString(text); }

// A strong reference kept for the process lifetime (the module is never
// unloaded), like the module's interned names.
PyObject *keep(PyObject *o) { return Py_XNewRef(o); }

// The properties the native readers stand in for, as the framework writes
// them. A property is read natively only if its code is exactly this.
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

class Reference:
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

// fget of cls.<name> if it is a plain property whose function's code is the
// reference's; records the property, its fget and the code.
bool matching_property(PyTypeObject *cls, PyTypeObject *ref, PyObject *same, const char *name,
                       PyObject **prop_out, PyObject **fget_out, PyObject **code_out) {
    PyObject *key = interned(name);
    if (!key)
        return false;
    PyObject *prop = _PyType_Lookup(cls, key), *ref_prop = _PyType_Lookup(ref, key);
    Py_DECREF(key);
    if (!prop || !ref_prop || !Py_IS_TYPE(prop, &PyProperty_Type))
        return false;
    PyObject *fget = PyObject_GetAttr(prop, orig.s_fget);
    PyObject *ref_fget = fget ? PyObject_GetAttr(ref_prop, orig.s_fget) : nullptr;
    bool ok = ref_fget && PyFunction_Check(fget) && PyFunction_Check(ref_fget);
    if (ok) {
        PyObject *r = PyObject_CallFunctionObjArgs(same, PyFunction_GET_CODE(fget),
                                                   PyFunction_GET_CODE(ref_fget), nullptr);
        ok = r == Py_True;
        Py_XDECREF(r);
    }
    if (ok) {
        *prop_out = keep(prop);
        *fget_out = keep(fget);
        *code_out = keep(PyFunction_GET_CODE(fget));
    }
    Py_XDECREF(fget);
    Py_XDECREF(ref_fget);
    return ok;
}

// Offset of the object slot behind cls.<name>, or -1.
Py_ssize_t slot_offset(PyTypeObject *cls, const char *name) {
    PyObject *key = interned(name);
    PyObject *d = key ? _PyType_Lookup(cls, key) : nullptr;
    Py_XDECREF(key);
    if (!d || !Py_IS_TYPE(d, &PyMemberDescr_Type))
        return -1;
    PyMemberDef *m = reinterpret_cast<PyMemberDescrObject *>(d)->d_member;
    // An object slot whose unset state raises AttributeError, as __slots__ makes.
    return m->type == Py_T_OBJECT_EX ? m->offset : -1;
}

// cls.<name> if it is a function whose code is the reference's.
PyObject *matching_function(PyTypeObject *cls, PyTypeObject *ref, PyObject *same, PyObject *name) {
    PyObject *f = _PyType_Lookup(cls, name), *rf = _PyType_Lookup(ref, name);
    if (!f || !rf || !PyFunction_Check(f) || !PyFunction_Check(rf))
        return nullptr;
    PyObject *r = PyObject_CallFunctionObjArgs(same, PyFunction_GET_CODE(f), PyFunction_GET_CODE(rf), nullptr);
    bool ok = r == Py_True;
    Py_XDECREF(r);
    return ok ? f : nullptr;
}

void record_result_add(PyTypeObject *tr, PyTypeObject *ref, PyObject *same) {
    Originals &o = orig;
    PyObject *add_name = interned("__add__"), *radd_name = interned("__radd__"),
             *iadd_name = interned("__iadd__");
    o.s_SEVERITY = interned("_SEVERITY");
    o.s_type = interned("type");
    o.s_int = interned("int");
    if (add_name && radd_name && iadd_name && o.s_SEVERITY && o.s_type && o.s_int && tr->tp_as_number &&
        ref->tp_as_number && tr->tp_as_number->nb_add == ref->tp_as_number->nb_add &&
        !tr->tp_as_number->nb_inplace_add && !_PyType_Lookup(tr, iadd_name)) {
        PyObject *add = matching_function(tr, ref, same, add_name);
        PyObject *radd = add ? matching_function(tr, ref, same, radd_name) : nullptr;
        PyObject *prop = nullptr, *fget = nullptr, *code = nullptr;
        if (radd && matching_property(tr, ref, same, "severity", &prop, &fget, &code)) {
            PyObject *g = PyFunction_GET_GLOBALS(add);
            PyObject *b = reinterpret_cast<PyFunctionObject *>(add)->func_builtins;
            PyObject *builtins = PyEval_GetBuiltins();
            bool same_space = PyFunction_GET_GLOBALS(radd) == g && PyFunction_GET_GLOBALS(fget) == g &&
                              reinterpret_cast<PyFunctionObject *>(radd)->func_builtins == b &&
                              reinterpret_cast<PyFunctionObject *>(fget)->func_builtins == b;
            o.type_builtin = keep(lookup(builtins, o.s_type));
            o.int_builtin = keep(lookup(builtins, o.s_int));
            if (same_space && PyDict_CheckExact(g) && PyDict_CheckExact(b) &&
                o.type_builtin == reinterpret_cast<PyObject *>(&PyType_Type) &&
                o.int_builtin == reinterpret_cast<PyObject *>(&PyLong_Type)) {
                o.result_add = keep(add);
                o.result_add_code = keep(PyFunction_GET_CODE(add));
                o.result_radd = keep(radd);
                o.result_radd_code = keep(PyFunction_GET_CODE(radd));
                o.severity_prop = prop;
                o.severity_fget = fget;
                o.severity_code = code;
                o.result_globals = keep(g);
                o.result_builtins = keep(b);
                o.result_nb_add = tr->tp_as_number->nb_add;
                o.result_add_known = true;
            }
        }
    }
    Py_XDECREF(add_name);
    Py_XDECREF(radd_name);
    Py_XDECREF(iadd_name);
}

void record_counter_items(PyTypeObject *rc, PyTypeObject *ref, PyObject *same) {
    Originals &o = orig;
    PyObject *get_name = interned("__getitem__"), *set_name = interned("__setitem__");
    PyObject *get = get_name ? matching_function(rc, ref, same, get_name) : nullptr;
    PyObject *set = get && set_name ? matching_function(rc, ref, same, set_name) : nullptr;
    Py_ssize_t offset = set ? slot_offset(rc, "data") : -1;
    if (offset > 0 && rc->tp_as_mapping && ref->tp_as_mapping &&
        rc->tp_as_mapping->mp_subscript == ref->tp_as_mapping->mp_subscript &&
        rc->tp_as_mapping->mp_ass_subscript == ref->tp_as_mapping->mp_ass_subscript) {
        o.counter_get = keep(get);
        o.counter_get_code = keep(PyFunction_GET_CODE(get));
        o.counter_set = keep(set);
        o.counter_set_code = keep(PyFunction_GET_CODE(set));
        o.counter_mp_subscript = rc->tp_as_mapping->mp_subscript;
        o.counter_mp_ass_subscript = rc->tp_as_mapping->mp_ass_subscript;
        o.counter_data_offset = offset;
        o.counter_items_known = true;
    }
    Py_XDECREF(get_name);
    Py_XDECREF(set_name);
}

void record_value_readers() {
    Originals &o = orig;
    auto *tr = reinterpret_cast<PyTypeObject *>(o.test_result);
    auto *rc = reinterpret_cast<PyTypeObject *>(o.result_counter);
    if (!(o.s_fget = interned("fget")) || !(o.s_COUNTED = interned("_COUNTED")) ||
        !(o.s_sum = interned("sum")))
        return;
    PyObject *ns = PyDict_New();
    if (!ns || PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) < 0) {
        Py_XDECREF(ns);
        return;
    }
    PyObject *r = PyRun_String(kReferenceSource, Py_file_input, ns, ns);
    Py_XDECREF(r);
    PyObject *same = r ? PyDict_GetItemString(ns, "same") : nullptr;
    PyObject *ref_obj = r ? PyDict_GetItemString(ns, "Reference") : nullptr;
    auto *ref = reinterpret_cast<PyTypeObject *>(ref_obj);
    if (same && ref && PyType_Check(ref_obj)) {
        // TestResult: value, reason and data return the slots _value, _reason, _data.
        const char *fields[Originals::kResultFields] = {"value", "reason", "data"};
        const char *slots[Originals::kResultFields] = {"_value", "_reason", "_data"};
        bool ok = tr->tp_getattro == PyObject_GenericGetAttr;
        for (int i = 0; ok && i < Originals::kResultFields; ++i) {
            ok = matching_property(tr, ref, same, fields[i], &o.result_props[i], &o.result_fgets[i],
                                   &o.result_codes[i]) &&
                 (o.result_offsets[i] = slot_offset(tr, slots[i])) > 0;
        }
        o.results_known = ok && watch(tr, o.result_w);

        // TestResult.__eq__, read by the VALUE_IGNORE test of every node.
        PyObject *eq = (o.s_TestResult = interned("TestResult")) && (o.s_isinstance = interned("isinstance")) &&
                               (o.s_eq = interned("__eq__"))
                           ? _PyType_Lookup(tr, o.s_eq)
                           : nullptr;
        PyObject *ref_eq = eq ? _PyType_Lookup(ref, o.s_eq) : nullptr;
        o.isinstance_builtin = keep(lookup(PyEval_GetBuiltins(), o.s_isinstance));
        if (o.results_known && eq && ref_eq && PyFunction_Check(eq) && PyFunction_Check(ref_eq) &&
            o.isinstance_builtin && PyCFunction_Check(o.isinstance_builtin) &&
            tr->tp_richcompare == ref->tp_richcompare && Py_IS_TYPE(tr, &PyType_Type)) {
            PyObject *r = PyObject_CallFunctionObjArgs(same, PyFunction_GET_CODE(eq), PyFunction_GET_CODE(ref_eq),
                                                       nullptr);
            if (r == Py_True) {
                o.result_eq = keep(eq);
                o.result_eq_code = keep(PyFunction_GET_CODE(eq));
                o.result_eq_slot = ref->tp_richcompare;
                o.result_eq_known = true;
            }
            Py_XDECREF(r);
        }
        if (o.result_eq_known) record_result_add(tr, ref, same);

        // ResultCounter: total and success_rate over the counts in data.
        const char *props[Originals::kCounterProps] = {"total", "success_rate"};
        ok = rc->tp_getattro == PyObject_GenericGetAttr;
        for (int i = 0; ok && i < Originals::kCounterProps; ++i)
            ok = matching_property(rc, ref, same, props[i], &o.counter_props[i], &o.counter_fgets[i],
                                   &o.counter_codes[i]);
        if (ok) {
            auto *fn = reinterpret_cast<PyFunctionObject *>(o.counter_fgets[0]);
            o.results_globals = keep(fn->func_globals);
            o.results_builtins = keep(fn->func_builtins);
            o.counted = keep(lookup(o.results_globals, o.s_COUNTED));
            o.sum_builtin = keep(lookup(o.results_builtins, o.s_sum));
            ok = o.counted && PyTuple_CheckExact(o.counted) && PyTuple_GET_SIZE(o.counted) <= 32 &&
                 o.sum_builtin && PyCFunction_Check(o.sum_builtin) &&
                 !lookup(o.results_globals, o.s_sum);
            for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(o.counted); ++i) {
                PyObject *k = PyTuple_GET_ITEM(o.counted, i);
                ok = PyUnicode_CheckExact(k);
                if (ok && (PyUnicode_CompareWithASCIIString(k, "passed") == 0 ||
                           PyUnicode_CompareWithASCIIString(k, "passx") == 0))
                    o.counted_passes |= 1u << i;
            }
        }
        o.counters_known = ok && watch(rc, o.counter_w);
        if (o.counters_known) record_counter_items(rc, ref, same);
    }
    Py_DECREF(ns);
    PyErr_Clear();
}
}  // namespace

bool result_readers_native() { return results_native(); }

bool counter_readers_native() { return counters_native(); }

bool result_slots(PyObject *o, PyObject **value, PyObject **reason, PyObject **data) {
    if (!Py_IS_TYPE(o, reinterpret_cast<PyTypeObject *>(orig.test_result)))
        return false;
    PyObject *got[Originals::kResultFields];
    for (int i = 0; i < Originals::kResultFields; ++i) {
        got[i] = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + orig.result_offsets[i]);
        if (!got[i])
            return false;  // unset: the property's AttributeError
    }
    *value = Py_NewRef(got[0]);
    *reason = Py_NewRef(got[1]);
    *data = Py_NewRef(got[2]);
    return true;
}

bool native_totals(PyObject *o, PyObject *data, long long *total, double *rate) {
    return Py_IS_TYPE(o, reinterpret_cast<PyTypeObject *>(orig.result_counter)) && PyDict_CheckExact(data) &&
           plain_counts(data) && native_counts(data, total, rate);
}

int counter_totals(PyObject *o, PyObject **total, PyObject **rate) {
    if (!Py_IS_TYPE(o, reinterpret_cast<PyTypeObject *>(orig.result_counter)))
        return 0;
    PyObject *data = PyObject_GetAttr(o, names.data);
    if (!data)
        return -1;
    long long t;
    double r;
    int done = 0;
    if (native_totals(o, data, &t, &r)) {
        *total = PyLong_FromLongLong(t);
        *rate = *total ? PyFloat_FromDouble(r) : nullptr;
        if (!*rate) {
            Py_CLEAR(*total);
            done = -1;
        } else {
            done = 1;
        }
    }
    Py_DECREF(data);
    return done;
}

bool result_outside_ignore(PyObject *v) {
    const Originals &o = orig;
    // An exact date-time's comparison with anything but a date answers
    // NotImplemented, in C.
    if (PyDateTimeAPI && Py_IS_TYPE(v, PyDateTimeAPI->DateTimeType))
        return true;
    auto *tr = reinterpret_cast<PyTypeObject *>(o.test_result);
    if (!o.result_eq_known || Py_TYPE(v) != tr)
        return false;
    // The class as recorded (so __eq__ is the recorded function), isinstance()
    // asking no metaclass, and the names __eq__ reads bound as at import:
    // None, [] and {} then each compare unequal without a side effect.
    if (!Py_IS_TYPE(tr, &PyType_Type) || tr->tp_richcompare != o.result_eq_slot ||
        !unchanged(tr, orig.result_w))
        return false;
    auto *fn = reinterpret_cast<PyFunctionObject *>(o.result_eq);
    return fn->func_code == o.result_eq_code && lookup(fn->func_globals, o.s_TestResult) == o.test_result &&
           !lookup(fn->func_globals, o.s_isinstance) &&
           PyDict_CheckExact(fn->func_builtins) &&
           lookup(fn->func_builtins, o.s_isinstance) == o.isinstance_builtin;
}

namespace {

// Whether the framework's result class, its +, its severity and the names
// they read are as recorded.
bool result_add_intact() {
    const Originals &o = orig;
    auto *tr = reinterpret_cast<PyTypeObject *>(o.test_result);
    if (!o.result_add_known || !Py_IS_TYPE(tr, &PyType_Type) || tr->tp_as_number->nb_add != o.result_nb_add ||
        tr->tp_as_number->nb_inplace_add || !unchanged(tr, orig.result_w))
        return false;
    if (PyFunction_GET_CODE(o.result_add) != o.result_add_code ||
        PyFunction_GET_CODE(o.result_radd) != o.result_radd_code ||
        !property_unchanged(o.severity_prop, o.severity_fget, o.severity_code))
        return false;
    PyObject *g = o.result_globals, *b = o.result_builtins;
    return lookup(g, o.s_TestResult) == o.test_result && !lookup(g, o.s_isinstance) && !lookup(g, o.s_type) &&
           !lookup(g, o.s_int) && lookup(b, o.s_isinstance) == o.isinstance_builtin &&
           lookup(b, o.s_type) == o.type_builtin && lookup(b, o.s_int) == o.int_builtin;
}

// _SEVERITY[r._value] as an exact int, or nullptr (borrowed; no error set):
// then the generic + runs and raises, or not, exactly.
PyObject *severity_of(PyObject *r) {
    PyObject *table = lookup(orig.result_globals, orig.s_SEVERITY);
    PyObject *value = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(r) + orig.result_offsets[0]);
    if (!table || !PyDict_CheckExact(table) || !value || !PyUnicode_CheckExact(value))
        return nullptr;
    PyObject *rank = lookup(table, value);
    return rank && PyLong_CheckExact(rank) ? rank : nullptr;
}

// The counts dictionary of an exact ResultCounter whose item access is the
// reference's, for an exact str key; nullptr otherwise (borrowed, no error).
PyObject *counts_for(PyObject *c, PyObject *key) {
    const Originals &o = orig;
    auto *rc = reinterpret_cast<PyTypeObject *>(o.result_counter);
    if (!o.counter_items_known || !Py_IS_TYPE(c, rc) || !PyUnicode_CheckExact(key) ||
        rc->tp_as_mapping->mp_subscript != o.counter_mp_subscript ||
        rc->tp_as_mapping->mp_ass_subscript != o.counter_mp_ass_subscript || !unchanged(rc, orig.counter_w) ||
        PyFunction_GET_CODE(o.counter_get) != o.counter_get_code ||
        PyFunction_GET_CODE(o.counter_set) != o.counter_set_code)
        return nullptr;
    PyObject *data = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(c) + o.counter_data_offset);
    return data && PyDict_CheckExact(data) ? data : nullptr;
}

}  // namespace

int counter_get(PyObject *c, PyObject *key, PyObject **out) {
    PyObject *data = counts_for(c, key);
    if (!data)
        return 0;
    PyObject *v = PyDict_GetItemWithError(data, key);
    if (!v) {
        if (PyErr_Occurred())
            return -1;
        v = orig.zero;
    }
    *out = Py_NewRef(v);
    return 1;
}

int counter_set(PyObject *c, PyObject *key, PyObject *value) {
    PyObject *data = counts_for(c, key);
    if (!data)
        return 0;
    return PyDict_SetItem(data, key, value) < 0 ? -1 : 1;
}

int add_results(PyObject *a, PyObject *b, PyObject **out) {
    auto *tr = reinterpret_cast<PyTypeObject *>(orig.test_result);
    if (!orig.result_add_known || !Py_IS_TYPE(b, tr) || !result_add_intact())
        return 0;
    if (PyLong_CheckExact(a)) {
        // int + result: int declines, then __radd__ answers for exactly 0.
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(a, &overflow);
        if (v != 0 || overflow)
            return 0;
        *out = Py_NewRef(b);
        return 1;
    }
    if (!Py_IS_TYPE(a, tr))
        return 0;
    // other.severity > self.severity, the other's first.
    PyObject *sb = severity_of(b), *sa = sb ? severity_of(a) : nullptr;
    if (!sa)
        return 0;
    int higher = PyObject_RichCompareBool(sb, sa, Py_GT);
    if (higher < 0) {
        PyErr_Clear();
        return 0;
    }
    *out = Py_NewRef(higher ? b : a);
    return 1;
}

int init(PyObject *) {
    Originals &o = orig;
    PyDateTime_IMPORT;
    o.test_result = keep(lookup(module_dict, names.g_TestResult));
    o.result_counter = keep(lookup(module_dict, names.g_ResultCounter));
    if (PyDateTimeAPI && o.test_result && o.result_counter && Py_IS_TYPE(o.test_result, &PyType_Type) &&
        Py_IS_TYPE(o.result_counter, &PyType_Type) && (o.s_class = interned("__class__")) &&
        (o.s_slotnames = interned("__slotnames__")) && (o.zero = PyLong_FromLong(0)))
        record_value_readers();
    if (PyErr_Occurred())
        PyErr_Clear();
    return 0;
}

}  // namespace kivra::campaign::values
