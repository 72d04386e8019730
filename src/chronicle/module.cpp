// kivra.reporter.chronicle: copies a finished report tree into the legacy
// report builder and writes the two legacy XML report files.
#include "chronicle.h"
#include "xml_fast.h"

namespace kivra::chronicle {

Names names;
State state;

void init_names() {
    if (names.dossil)
        return;
#define KIVRA_X(n) names.n = kivra::intern(#n);
#define KIVRA_T(n, t) names.n = kivra::intern(t);
    KIVRA_CHRONICLE_NAMES(KIVRA_X)
    KIVRA_CHRONICLE_TEXTS(KIVRA_T)
#undef KIVRA_X
#undef KIVRA_T
    names.minus_one = PyLong_FromLong(-1);
    names.zero = PyLong_FromLong(0);
    if (!names.minus_one || !names.zero)
        throw nb::python_error();
    auto pack = [](std::initializer_list<PyObject *> items) {
        PyObject *t = PyTuple_New((Py_ssize_t) items.size());
        if (!t)
            throw nb::python_error();
        Py_ssize_t i = 0;
        for (PyObject *item : items)
            PyTuple_SET_ITEM(t, i++, Py_NewRef(item));
        return t;
    };
    names.kw_diag = pack({names.diag});
    names.kw_microsecond = pack({names.microsecond});
    names.kw_sectionid = pack({names.sectionid});
    names.kw_tcid_logfilepath = pack({names.tcid, names.logfilepath});
    names.kw_name = pack({names.name});
    names.kw_id_name = pack({names.id, names.name});
    names.kw_encoding = pack({names.encoding});
    names.kw_indent = pack({names.indent});
}


namespace {

nb::object import(const char *name) {
    PyObject *m = PyImport_ImportModule(name);
    if (!m)
        throw nb::python_error();
    return nb::steal(m);
}

}  // namespace

}  // namespace kivra::chronicle

NB_MODULE(chronicle, m) {
    using namespace kivra::chronicle;
    init_names();
    state.globals = PyModule_GetDict(m.ptr());

    // Bound in this order: the namespace is part of the interface.
    m.attr(names.os) = import("os");
    m.attr("re") = import("re");
    m.attr(names.ET) = import("xml.etree.ElementTree");
    m.attr(names.minidom) = import("xml.dom.minidom");
    m.attr("cfg") = kivra::import_from(import("kivra.configuration"), "configuration");
    m.attr("Passed") = kivra::import_from(import("kivra.results"), "Passed");
    m.attr(names.Dossil) = kivra::import_from(import("kivra.dossil.toplevel.dossil_top"), "Dossil");
    m.attr(names.Campaign) = kivra::import_from(import("kivra.dossil.campaign"), "Campaign");
    m.attr(names.TestScript) = kivra::import_from(import("kivra.dossil.testscript"), "TestScript");
    define_escaping(m);
    define_chronicle(m);
    xml_fast::init();
}
