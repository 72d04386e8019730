// Declarations shared by the parts of kivra.reporter.chronicle.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>

#include "common/guard.h"
#include "common/pyhelpers.h"
#include "common/recursion.h"

namespace kivra::chronicle {

namespace nb = nanobind;

// Identifier-like names: attribute names, keywords, keys and module globals.
#define KIVRA_CHRONICLE_NAMES(X)                                                                  \
    X(dossil) X(logsdir) X(_campaign) X(campaign) X(starttime) X(stoptime) X(runtime) X(replace) \
    X(microsecond) X(runinfo) X(set_args) X(diag) X(details) X(initinfo) X(jobid) X(id) X(name)  \
    X(archivefile) X(extra) X(testbed) X(release) X(image) X(submitter) X(user) X(host) X(hosts) \
    X(append) X(cli) X(params) X(kivrapath) X(kivraversion) X(qel) X(path) X(version) X(summary) \
    X(update) X(vesk) X(dnsname) X(attributes) X(status) X(cmd) X(error) X(post)                  \
    X(jobexecution) X(tasks) X(logfile) X(add_testscript) X(_handle_campaign)                     \
    X(_handle_jobexecution) X(_handle_testscript) X(_handle_commonsection) X(_handle_testcase)    \
    X(_handle_subsection) X(_handle_testsection) X(_handle_step) X(parameters) X(pargs)           \
    X(description) X(filepath) X(testscript) X(script) X(sections) X(type) X(add_testsection)     \
    X(sectionid) X(tcid) X(logfilepath) X(logs) X(file) X(add_testcase) X(xref) X(line) X(begin)  \
    X(size) X(attrs) X(result) X(value) X(idtypevalue) X(swversion) X(hwversion) X(fwversion)     \
    X(tstversion) X(add_commonsubsection) X(add_teststep) X(index) X(continue_) X(copy) X(pop)    \
    X(get) X(endswith) X(generate_dom) X(tostring) X(encoding) X(parseString) X(toprettyxml)      \
    X(indent) X(write) X(Element) X(SubElement) X(text) X(generate_resultsonly_dom)               \
    X(generate_simple_elt_dom) X(group) X(format) X(encode) X(decode) X(sub) X(items) X(basename) \
    X(dirname) X(ET) X(minidom) X(os) X(escape) X(escape_data) X(Dossil) X(Campaign)             \
    X(TestScript) X(ESCAPE_SEQUENCE) X(_escape_repl) X(open) X(ord) X(tag) X(tail)

// Texts that are not identifiers.
#define KIVRA_CHRONICLE_TEXTS(X)                                                                  \
    X(CommonSetup, "CommonSetup") X(CommonCleanup, "CommonCleanup")                               \
    X(commonSetup, "commonSetup") X(commonCleanup, "commonCleanup") X(none_text, "None")          \
    X(processor, "Processor") X(utf_8, "utf-8") X(two_spaces, "  ") X(mode_w, "w")                 \
    X(mode_wb, "wb") X(details_file, "/ResultsDetails.xml") X(rough_file, "/xml_rough_string")    \
    X(summary_file, "/ResultsSummary.xml") X(jobSummary, "jobSummary")                            \
    X(archiveFilename, "archiveFilename") X(qelTreePath, "qelTreePath") X(jobName, "jobName")     \
    X(debugProfile, "debugProfile") X(zero_text, "0") X(empty, "") X(space, " ")                  \
    X(backslashreplace, "backslashreplace") X(repl_format, "\\x{:>02x}")

struct Names {
#define KIVRA_X(n) PyObject *n;
#define KIVRA_T(n, t) PyObject *n;
    KIVRA_CHRONICLE_NAMES(KIVRA_X)
    KIVRA_CHRONICLE_TEXTS(KIVRA_T)
#undef KIVRA_X
#undef KIVRA_T
    PyObject *minus_one, *zero;
    // Keyword-name tuples of the calls the module makes.
    PyObject *kw_diag, *kw_microsecond, *kw_sectionid, *kw_tcid_logfilepath, *kw_name, *kw_id_name,
        *kw_encoding, *kw_indent;
};

// How the running minidom escapes (see xml_fast.cpp).
struct XmlStyle {
    bool text_quote;  // '"' in text becomes &quot;
    bool attr_space;  // CR, LF, TAB in attribute values become &#13; &#10; &#9;
};

// What the native XML writer knows of the serialisers, recorded at import.
struct XmlFacts {
    bool enabled = false;
    // Everything the generic route (ET.tostring, minidom.parseString,
    // toprettyxml) goes through: the module's ET and minidom bindings and the
    // code of the libraries behind them.
    guard::GuardSet guards;
    PyTypeObject *element_type = nullptr;  // the C-accelerated Element (strong)
    // The Element type's own descriptors of tag, text and tail and its items
    // method, used directly (the type is immutable, so they stay what they are).
    PyObject *tag_get = nullptr, *text_get = nullptr, *tail_get = nullptr, *items_fn = nullptr;
    XmlStyle style{};
    // Character classes of ASCII, per context: 0 copied, 1 decline, 2 special.
    std::uint8_t text_class[128] = {};
    std::uint8_t attr_class[128] = {};
};

// The module's one state: its interned names, the objects and guards recorded
// at import and the route counters that tests read through __routes__(). Filled
// once by the module's initialisation and kept for the process's life (the
// module has one instance per process).
struct State {
    Names names{};
    PyObject *globals = nullptr;  // the module's namespace (borrowed from the module)
    // escape() is native while ESCAPE_SEQUENCE and _escape_repl are the objects
    // bound at import; escape and escape_data call themselves directly while
    // the module's names are bound to them.
    guard::GuardSet escape_guards;
    guard::BindingGuard escape_fn, escape_data_fn;
    XmlFacts xml;
    guard::Routes escape_route{"escape"}, xml_route{"xml"};
};

extern State state;

void init_names();

// Part of the module frame, each defining its functions in the module.
void define_escaping(nb::module_ &m);
void define_chronicle(nb::module_ &m);

// The module's functions.
nb::object escape(nb::handle string);
nb::object escape_data(nb::handle data);

// `escape(value)` as the handlers call it: through the module's current
// binding, with a value that is not text passed as its str().
nb::object escape_text(nb::handle value);
// `escape_data(value)` through the module's current binding.
nb::object escape_data_global(nb::handle value);

// The handlers, methods of Chronicle (self, record, node).
nb::object handle_campaign(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_jobexecution(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_testscript(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_commonsection(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_testcase(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_subsection(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_testsection(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_step(nb::handle self, nb::handle record, nb::handle node);

// A module global, read at each use.
inline nb::object global(PyObject *name) { return kivra::load_global(state.globals, name); }

// The module's __routes__(): how often each fast path ran natively.
nb::object routes();

}  // namespace kivra::chronicle
