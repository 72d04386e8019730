// ReportHeader: wraps a report node into a results document.
#include "campaign/capi.h"

#include <structmember.h>

#include "campaign/docs.h"
#include "campaign/state.h"

namespace kivra::campaign {

namespace {

// Owns one reference, data, which is null from allocation until header_init succeeds, so every
// function here has to cope with a null.
struct HeaderObject {
    PyObject_HEAD PyObject *data;
};

PyObject *header_new(PyTypeObject *type, PyObject *, PyObject *) {
    return type->tp_alloc(type, 0);
}

int header_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"report", nullptr};
    PyObject *report;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:ReportHeader.__init__",
                                     const_cast<char **>(kwlist), &report))
        return -1;
    PyObject *version = module_global(names.g_VERSION);
    if (!version)
        return -1;
    object d = own(PyDict_New());
    if (!d.is_valid())
        return -1;
    // Insertion order is what a reader of the dictionary sees, so version comes before report. The
    // report object itself is stored, not a copy.
    if (PyDict_SetItem(d.ptr(), names.version, version) < 0 ||
        PyDict_SetItem(d.ptr(), names.report, report) < 0)
        return -1;
    // Stored only once both entries are in, so a failed second __init__ leaves the earlier
    // dictionary in place. The macro sets the new pointer before it releases the old one, because
    // that release may run Python code.
    Py_XSETREF(reinterpret_cast<HeaderObject *>(self)->data, d.release().ptr());
    return 0;
}

int header_traverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, which the collector must see to
    // find cycles through the class.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<HeaderObject *>(self)->data);
    return 0;
}

int header_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<HeaderObject *>(self)->data);
    return 0;
}

void header_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // Untracked first, so that a collection started while data is being released cannot traverse a
    // half-dismantled object.
    PyObject_GC_UnTrack(self);
    header_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *header_as_dict(PyObject *self, PyObject *) {
    PyObject *d = reinterpret_cast<HeaderObject *>(self)->data;
    if (!d) {
        PyErr_SetString(PyExc_AttributeError, "'ReportHeader' object has no attribute 'data'");
        return nullptr;
    }
    // The caller gets the same dictionary, so changes made to it show in data.
    return Py_NewRef(d);
}

PyMethodDef header_methods[] = {{"as_dict", header_as_dict, METH_NOARGS, docs::kReportHeaderAsDict},
                                {nullptr, nullptr, 0, nullptr}};

#if PY_VERSION_HEX < 0x030C0000
#define Py_T_OBJECT_EX T_OBJECT_EX
#endif

// Flags of 0 let Python code assign or delete data; after a deletion a read raises AttributeError.
PyMemberDef header_members[] = {
    {"data", Py_T_OBJECT_EX, offsetof(HeaderObject, data), 0, docs::kReportHeaderData},
    {nullptr, 0, 0, 0, nullptr}};

}  // namespace

int init_report_header(PyObject *module) {
    // The array may be local because it is read only during the call below. header_methods must
    // outlive the type, whose method descriptors point into it.
    PyType_Slot slots[] = {{Py_tp_doc, const_cast<char *>(docs::kReportHeader)},
                           {Py_tp_new, reinterpret_cast<void *>(header_new)},
                           {Py_tp_init, reinterpret_cast<void *>(header_init)},
                           {Py_tp_dealloc, reinterpret_cast<void *>(header_dealloc)},
                           {Py_tp_traverse, reinterpret_cast<void *>(header_traverse)},
                           {Py_tp_clear, reinterpret_cast<void *>(header_clear)},
                           {Py_tp_methods, header_methods},
                           {Py_tp_members, header_members},
                           {0, nullptr}};
    PyType_Spec type_spec = {"kivra.reporter.campaign.ReportHeader", sizeof(HeaderObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    ReportHeader_Type =
        reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
    if (!ReportHeader_Type)
        return -1;
    return PyDict_SetItem(module_dict, names.g_ReportHeader,
                          reinterpret_cast<PyObject *>(ReportHeader_Type));
}

}  // namespace kivra::campaign
