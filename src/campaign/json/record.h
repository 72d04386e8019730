// What the native JSON writer recorded of the generic route at import
// (JsonRecord, json/state.h) and the checks that tell, at each document and
// again after Python code ran half way, whether it still holds. Inline: the
// walk asks some of them for every object of a kind.
#pragma once

#include <Python.h>

#include "campaign/nodes/node.h"
#include "campaign/state.h"

namespace kivra::campaign::json {

inline constexpr char kEncodingWhere[] = " while encoding a JSON object";

// Everything the generic route would look up, checked at each call: the
// guards recorded at import (JsonState) and the metaclasses isinstance()
// asks.
inline bool metaclasses_plain() {
    const JsonRecord &rec = state.json.record;
    return Py_IS_TYPE(rec.test_result, &PyType_Type) &&
           Py_IS_TYPE(rec.result_counter, &PyType_Type) && Py_IS_TYPE(rec.datetime, &PyType_Type) &&
           Py_IS_TYPE(rec.report_base, rec.node_meta);
}

// Whether looking up, on an object of this class, a name its class holds
// as a data descriptor (__class__, which isinstance() asks of an object that
// is no instance by its type) runs no code: the generic lookup, or the hook
// over it that asks a Python __getattr__ only for names not found.
inline bool plain_lookup(PyTypeObject *tp) {
    if (tp->tp_getattro == PyObject_GenericGetAttr)
        return true;
    getattrofunc hook = state.json.record.getattr_hook;
    if (!hook || tp->tp_getattro != hook)
        return false;
    PyObject *getattribute = _PyType_Lookup(tp, names.dunder_getattribute);
    return getattribute && Py_IS_TYPE(getattribute, &PyWrapperDescr_Type) &&
           reinterpret_cast<PyWrapperDescrObject *>(getattribute)->d_wrapped ==
               reinterpret_cast<void *>(PyObject_GenericGetAttr);
}

// Whether a dict subclass's items, as the host encoder looks it up, is
// certainly dict's own method, found without running code: a plain lookup,
// dict's items along the MRO and no instance dictionary that could shadow
// it. The host's call of it then makes the plain copy of the dict's items.
inline bool plain_items(PyObject *dct) {
    PyTypeObject *tp = Py_TYPE(dct);
    PyObject *dict_items = state.json.record.dict_items_descr;
    if (!dict_items || tp->tp_dictoffset != 0)
        return false;
#ifdef Py_TPFLAGS_MANAGED_DICT
    if (PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT))
        return false;
#endif
    return plain_lookup(tp) && _PyType_Lookup(tp, names.items) == dict_items;
}

inline bool originals_intact() {
    JsonState &json = state.json;
    return json.record.ready && json.route_guards.intact() && json.dispatch_guards.intact() &&
           metaclasses_plain();
}

// The C encoder as JSONEncoder.iterencode makes it for json.dumps's
// defaults (a new reference, nullptr with an exception set).
PyObject *host_encoder(PyObject *markers, PyObject *default_fn);

// Records the originals at import; false when anything is not as the writer
// knows it (an exception may be set: the caller clears it).
bool record_originals();

}  // namespace kivra::campaign::json
