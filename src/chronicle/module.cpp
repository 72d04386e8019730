// kivra.reporter.chronicle: copies a finished report tree into the legacy
// report builder and writes the two legacy XML report files.
#include "chronicle/chronicle.h"
#include "chronicle/docs.h"
#include "chronicle/xml_fast.h"
#include "chronicle/xml_records.h"
#include "common/framework_import.h"
#include "common/module_def.h"
#include "common/outcome.h"

namespace kivra::chronicle {

// Brings the extension module up and lets the garbage collector see what it holds, all through one
// static State. At import, init_module interns the names, builds the constants from them, binds
// libraries and framework classes in the module's namespace, defines the functions, and last lets
// the two fast writers record their facts. That order matters, since each stage reads what earlier
// ones stored.
State state;

// A nonzero result from a visit ends the walk and goes back unchanged, as the collector's
// visitproc protocol requires.
int State::traverse(visitproc visit, void *arg) const {
    if (int r = ModuleState::traverse(visit, arg))
        return r;
    if (int r = escape_guards.visit(visit, arg))
        return r;
    if (int r = escape_fn.visit(visit, arg))
        return r;
    if (int r = escape_data_fn.visit(visit, arg))
        return r;
    if (int r = xml.traverse(visit, arg))
        return r;
    return records.traverse(visit, arg);
}

// Names and constants stay in place. xml.clear() also switches its writer off, so pretty()
// declines before touching a dropped descriptor.
void State::clear() {
    ModuleState::clear();
    escape_guards.clear();
    escape_fn.clear();
    escape_data_fn.clear();
    xml.clear();
    records.clear();
}

namespace {

int intern_names() {
    Names &names = state.names;
    if (names.dossil)
        return 0;
    KIVRA_CHRONICLE_NAMES(KIVRA_NAME_INTERN)
    return 0;
}

void make_constants() {
    Constants &c = state.consts;
    const Names &names = state.names;
    // A set zero means the constants exist, so a repeated start keeps the same objects.
    if (c.zero)
        return;
    c.minus_one = PyLong_FromLong(-1);
    c.zero = PyLong_FromLong(0);
    if (!c.minus_one || !c.zero)
        throw nb::python_error();
    // Keyword-name tuples for vectorcalls: their values come last among the arguments, in tuple
    // order. With kw_encoding, the arguments (root, "utf-8") mean tostring(root,
    // encoding="utf-8").
    c.kw_diag = tuple_of({names.diag});
    c.kw_microsecond = tuple_of({names.microsecond});
    c.kw_sectionid = tuple_of({names.sectionid});
    c.kw_tcid_logfilepath = tuple_of({names.tcid, names.logfilepath});
    c.kw_name = tuple_of({names.name});
    c.kw_id_name = tuple_of({names.id, names.name});
    c.kw_encoding = tuple_of({names.encoding});
    c.kw_indent = tuple_of({names.indent});
}

// `from <module> import <name>` of a framework package.
nb::object import_framework_name(const char *module, const char *name) {
    PyObject *mod = import_framework(module);
    if (!mod)
        throw nb::python_error();
    return import_from(nb::steal(mod), name);
}

void init_module(nb::module_ &m) {
    if (intern_names() < 0)
        throw nb::python_error();
    make_constants();
    const Names &names = state.names;
    m.doc() = docs::kModule;

    // Bound in this order: the namespace is part of the interface.
    m.attr(names.os) = import_module("os");
    m.attr(names.re) = import_module("re");
    m.attr(names.ET) = import_module("xml.etree.ElementTree");
    m.attr(names.minidom) = import_module("xml.dom.minidom");
    m.attr(names.cfg) = import_framework_name("kivra.configuration", "configuration");
    m.attr(names.Passed) = import_framework_name("kivra.results", "Passed");
    m.attr(names.Dossil) = import_framework_name("kivra.dossil.toplevel.dossil_top", "Dossil");
    m.attr(names.Campaign) = import_framework_name("kivra.dossil.campaign", "Campaign");
    m.attr(names.TestScript) = import_framework_name("kivra.dossil.testscript", "TestScript");
    define_escaping(m);
    define_chronicle(m);
    // Needs ET and minidom bound above: it looks both up in the namespace and probes them with a
    // small tree. A Python error there only leaves the writer disabled, and the import goes on.
    xml_fast::init();
    xml_records::init();
    state.routes = {&state.xml_route, &state.escape_route, &state.records_route,
                    &state.fields_route};
    if (guard::add_routes_function<state.routes>(m.ptr()) < 0)
        throw nb::python_error();
}

}  // namespace
}  // namespace kivra::chronicle

// nanobind makes and executes the module; its definition, handed to the
// importer, also names the state's traverse and clear (common/module_def.h).
KIVRA_NANOBIND_MODULE(chronicle, kivra::chronicle::state, kivra::chronicle::init_module)
