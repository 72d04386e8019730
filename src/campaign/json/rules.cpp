// JSONDumper.default's rules (see rules.h). The module globals they test
// against are read at each call, as the Python method would read them.
#include "campaign/json/rules.h"

#include "campaign/capi.h"
#include "campaign/state.h"

namespace kivra::campaign::rules {

namespace {

// isinstance(obj, <module global name>): 1, 0, or -1 with an exception set.
// The global is held: the check may rebind it.
int is_instance_of_global(PyObject *obj, PyObject *name) {
    PyObject *cls = module_global(name);
    if (!cls)
        return -1;
    object keep = ref(cls);
    return PyObject_IsInstance(obj, keep.ptr());
}

// The value JSONDumper.default gives for obj; None when no rule applies.
PyObject *default_value(PyObject *obj) {
    // An error gives -1, which is also truthy, so each branch is entered for it and tells it apart
    // by the sign. The first matching test wins: an object that passes several is written by the
    // earliest rule.
    int hit = is_instance_of_global(obj, names.g_ReportObjectBase);
    if (hit)
        return hit < 0 ? nullptr : PyObject_CallMethodNoArgs(obj, names.to_report_data);
    if ((hit = is_instance_of_global(obj, names.g_TestResult)))
        return hit < 0 ? nullptr : result_mapping(obj);
    if ((hit = is_instance_of_global(obj, names.g_ResultCounter))) {
        if (hit < 0)
            return nullptr;
        // The two computed entries are set on what data.copy() returns, so the counter's own data
        // does not gain them.
        object data = own(PyObject_GetAttr(obj, names.data));
        if (!data.is_valid())
            return nullptr;
        object out = own(PyObject_CallMethodNoArgs(data.ptr(), names.copy));
        if (!out.is_valid())
            return nullptr;
        for (PyObject *key : {names.total, names.success_rate}) {
            object item = own(PyObject_GetAttr(obj, key));
            if (!item.is_valid() || PyObject_SetItem(out.ptr(), key, item.ptr()) < 0)
                return nullptr;
        }
        return out.release().ptr();
    }
    if ((hit = is_instance_of_global(obj, names.g_datetime)))
        return hit < 0 ? nullptr : PyObject_Str(obj);
    // Only Exception and its subclasses match; a KeyboardInterrupt derives from BaseException
    // alone and falls through to None.
    if ((hit = PyObject_IsInstance(obj, PyExc_Exception)))
        return hit < 0 ? nullptr : PyObject_Repr(obj);
    return Py_NewRef(Py_None);
}

}  // namespace

// Only reason and data are dropped when falsy; value is written whatever it is. With value 0,
// reason "" and data {"a": 1} the result is {"value": 0, "data": {"a": 1}}.
PyObject *result_mapping(PyObject *result) {
    object out = own(PyDict_New());
    object value = own(PyObject_GetAttr(result, names.value));
    if (!out.is_valid() || !value.is_valid() ||
        PyDict_SetItem(out.ptr(), names.value, value.ptr()) < 0)
        return nullptr;
    for (PyObject *key : {names.reason, names.data}) {
        object item = own(PyObject_GetAttr(result, key));
        if (!item.is_valid())
            return nullptr;
        int truth = PyObject_IsTrue(item.ptr());
        if (truth < 0 || (truth && PyDict_SetItem(out.ptr(), key, item.ptr()) < 0))
            return nullptr;
    }
    return out.release().ptr();
}

PyObject *json_base_default(PyObject *self, PyObject *obj) {
    // dumper_cls is null once JsonState::clear() has run, so super has no class to start from.
    if (!state.json.dumper_cls)
        return state_cleared();
    // The lookup starts after the recorded class, not after type(self): for a subclass of
    // JSONDumper the latter would find JSONDumper's default again and recurse.
    object base = own(super_attr(state.json.dumper_cls, self, names.default_));
    if (!base.is_valid())
        return nullptr;
    return PyObject_CallOneArg(base.ptr(), obj);
}

PyObject *json_default(PyObject *self, PyObject *obj) {
    object value = own(default_value(obj));
    if (!value.is_valid())
        return nullptr;
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0)
        return nullptr;
    // Truthiness decides, not a test for None: if to_report_data() returns {}, that is discarded
    // and the base default is called with obj itself.
    if (truth)
        return value.release().ptr();
    return json_base_default(self, obj);
}

}  // namespace kivra::campaign::rules
