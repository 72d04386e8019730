// kivra.reporter.chronicle: copies a finished report tree into the legacy
// report builder and writes the two legacy XML report files.
#include "chronicle/chronicle.h"
#include "chronicle/docs.h"
#include "common/framework_import.h"
#include "common/signed.h"
#include "chronicle/xml_fast.h"

namespace kivra::chronicle {

State state;

void init_names() {
    if (state.names.dossil)
        return;
#define KIVRA_X(n) state.names.n = kivra::intern(#n);
#define KIVRA_T(n, t) state.names.n = kivra::intern(t);
    KIVRA_CHRONICLE_NAMES(KIVRA_X)
    KIVRA_CHRONICLE_TEXTS(KIVRA_T)
#undef KIVRA_X
#undef KIVRA_T
    state.names.minus_one = PyLong_FromLong(-1);
    state.names.zero = PyLong_FromLong(0);
    if (!state.names.minus_one || !state.names.zero)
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
    state.names.kw_diag = pack({state.names.diag});
    state.names.kw_microsecond = pack({state.names.microsecond});
    state.names.kw_sectionid = pack({state.names.sectionid});
    state.names.kw_tcid_logfilepath = pack({state.names.tcid, state.names.logfilepath});
    state.names.kw_name = pack({state.names.name});
    state.names.kw_id_name = pack({state.names.id, state.names.name});
    state.names.kw_encoding = pack({state.names.encoding});
    state.names.kw_indent = pack({state.names.indent});
}


nb::object routes() {
    PyObject *d = guard::routes_dict({&state.xml_route, &state.escape_route});
    if (!d)
        throw nb::python_error();
    return nb::steal(d);
}

}  // namespace kivra::chronicle

NB_MODULE(chronicle, m) {
    using namespace kivra::chronicle;
    using kivra::import_module;
    if (kivra::init_common() < 0)
        throw nb::python_error();
    init_names();
    const Names &names = state.names;
    m.doc() = kivra::chronicle::docs::kModule;
    state.globals = PyModule_GetDict(m.ptr());

    auto from = [](const char *module, const char *name) {
        PyObject *mod = kivra::import_framework(module);
        if (!mod)
            throw nb::python_error();
        return kivra::import_from(nb::steal(mod), name);
    };

    // Bound in this order: the namespace is part of the interface.
    m.attr(names.os) = import_module("os");
    m.attr("re") = import_module("re");
    m.attr(names.ET) = import_module("xml.etree.ElementTree");
    m.attr(names.minidom) = import_module("xml.dom.minidom");
    m.attr("cfg") = from("kivra.configuration", "configuration");
    m.attr("Passed") = from("kivra.results", "Passed");
    m.attr(names.Dossil) = from("kivra.dossil.toplevel.dossil_top", "Dossil");
    m.attr(names.Campaign) = from("kivra.dossil.campaign", "Campaign");
    m.attr(names.TestScript) = from("kivra.dossil.testscript", "TestScript");
    define_escaping(m);
    define_chronicle(m);
    xml_fast::init();
    // As the other modules do: a dunder, outside the module's interface.
    m.def("__routes__", &routes);
    static PyMethodDef routes_doc[] = {
        {"__routes__", nullptr, 0,
         "__routes__($module, /)\n--\n\n"
         "For tests: how often each fast path of the module took the native route and how\n"
         "often the generic one."},
        {nullptr, nullptr, 0, nullptr}};
    kivra::sign(m, routes_doc, false);
}
