// The Chronicle class: its instance layout (a plain instance dictionary,
// visited by the cyclic GC since it holds the report tree), its constructor
// and generate_xml, which writes the two report files.
#include "chronicle/chronicle.h"
#include "chronicle/docs.h"
#include "chronicle/xml_fast.h"
#include "chronicle/xml_records.h"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define KIVRA_T_PYSSIZET T_PYSSIZET
#define KIVRA_READONLY READONLY
#else
#define KIVRA_T_PYSSIZET Py_T_PYSSIZET
#define KIVRA_READONLY Py_READONLY
#endif

#include <cstddef>

namespace kivra::chronicle {

namespace {

// Instances come zero-filled from the generic allocator, so both pointers start null. The
// dictionary is made when the first attribute is set.
struct ChronicleObject {
    PyObject ob_base;  // PyObject_HEAD, spelt out for the formatter
    PyObject *dict;
    PyObject *weakrefs;
};

// An instance of a heap type owns a reference to its type, so the type is visited too. The weak
// reference list is left out because the instance does not own those references.
int chronicle_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<ChronicleObject *>(self)->dict);
    return 0;
}

int chronicle_clear(PyObject *self) {
    // Py_CLEAR nulls the field before dropping the reference, so code run by the teardown never
    // sees a dying dictionary, and a second call, from dealloc after the collector's, does
    // nothing.
    Py_CLEAR(reinterpret_cast<ChronicleObject *>(self)->dict);
    return 0;
}

void chronicle_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // Untracking comes first: dropping the dictionary can start a collection, which must not
    // traverse a half torn down object.
    PyObject_GC_UnTrack(self);
    if (reinterpret_cast<ChronicleObject *>(self)->weakrefs)
        PyObject_ClearWeakRefs(self);
    chronicle_clear(self);
    tp->tp_free(self);
    // The type goes last, since tp_free is read from it and this reference may be the one keeping
    // it alive.
    Py_DECREF(tp);
}

// For a type made from a spec, these specially named read-only members are how CPython learns the
// offsets of the dictionary and the weak reference list. Without them attributes could not be set
// on an instance.
PyMemberDef chronicle_members[] = {
    {"__dictoffset__", KIVRA_T_PYSSIZET, offsetof(ChronicleObject, dict), KIVRA_READONLY, nullptr},
    {"__weaklistoffset__", KIVRA_T_PYSSIZET, offsetof(ChronicleObject, weakrefs), KIVRA_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The dictionary offset alone does not make __dict__ readable from Python; this entry does.
PyGetSetDef chronicle_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void chronicle_init(nb::handle self, nb::handle logsdir, nb::handle campaign) {
    const Names &names = state.names;
    nb::object dossil = call(global(names.Dossil), {});
    set(self, names.dossil, dossil);
    set(self, names.logsdir, logsdir);
    set(self, names._campaign, campaign);
}

// open(path, mode[, encoding="utf-8"]) used as a with block around one write.
void write_file(nb::handle path, PyObject *mode, bool text, nb::handle content) {
    const Names &names = state.names;
    nb::object open = global(names.open);
    // The keyword's value is passed last and kw_encoding names it. Binary mode must go without it,
    // as open raises ValueError for an encoding there.
    nb::object file = text ? call(open, {path.ptr(), mode, names.utf_8}, state.consts.kw_encoding)
                           : call(open, {path.ptr(), mode});
    kivra::with_block(file,
                      [&](nb::handle f) { return call_method(f, names.write, {content.ptr()}); });
}

// logsdir + suffix, by the host's + (so a logsdir that is not text fails).
nb::object path_of(nb::handle self, PyObject *suffix) {
    // The two strings are joined as they stand. No separator is added, so one of them has to bring
    // it.
    nb::object logsdir = get(self, state.names.logsdir);
    PyObject *p = PyNumber_Add(logsdir.ptr(), suffix);
    if (!p)
        throw nb::python_error();
    return nb::steal(p);
}

// minidom's pretty form of serialised XML bytes.
nb::object pretty(nb::handle rough) {
    const Names &names = state.names;
    nb::object parsed = call_method(global(names.minidom), names.parseString, {rough.ptr()});
    return call_method(parsed, names.toprettyxml, {names.two_spaces}, state.consts.kw_indent);
}

// With this encoding ElementTree returns bytes, not text, which is why the rough dump is written
// in binary mode.
nb::object tostring(nb::handle element) {
    const Names &names = state.names;
    return call_method(global(names.ET), names.tostring, {element.ptr(), names.utf_8},
                       state.consts.kw_encoding);
}

nb::object sub_element(nb::handle root, PyObject *tag) {
    const Names &names = state.names;
    return call_method(global(names.ET), names.SubElement, {root.ptr(), tag});
}

// Works like Python's "value or empty": None and other false values are replaced, a true value is
// returned itself.
nb::object true_or_empty(nb::object value) {
    return kivra::truth(value) ? value : nb::borrow(state.names.empty);
}

// Needs the campaign record that generate_xml has stored on the dossil and had filled; it only
// reads that record and builds a separate, smaller tree from it.
void write_summary(nb::handle self) {
    const Names &names = state.names;
    nb::object ts = get(get(self, names.dossil), names.campaign);

    // ElementTree cannot serialise None as an attribute value, so both paths are replaced when
    // missing. Element text, set further down, may be None and gives an empty element.
    nb::object archive = true_or_empty(get(ts, names.archivefile));
    nb::object qel_path = true_or_empty(get(get(get(ts, names.initinfo), names.qel), names.path));
    nb::dict attrib;
    attrib[names.archiveFilename] = archive;
    attrib[names.qelTreePath] = qel_path;
    nb::object root =
        call_method(global(names.ET), names.Element, {names.jobSummary, attrib.ptr()});

    nb::object job_name = get(get(ts, names.initinfo), names.name);
    set(sub_element(root, names.jobName), names.text, job_name);
    nb::object image = get(get(ts, names.initinfo), names.image);
    set(sub_element(root, names.image), names.text, image);

    call_method(get(ts, names.summary), names.generate_resultsonly_dom, {root.ptr()});
    // The times are asked of the campaign record itself, the next four fields of its initinfo.
    // SubElement appends, so the order of the steps here shapes the order of elements in the file.
    for (PyObject *name : {names.starttime, names.stoptime, names.runtime})
        call_method(ts, names.generate_simple_elt_dom, {root.ptr(), name});
    for (PyObject *name : {names.testbed, names.release, names.submitter, names.user})
        call_method(get(ts, names.initinfo), names.generate_simple_elt_dom, {root.ptr(), name});
    set(sub_element(root, names.debugProfile), names.text, nb::handle(names.zero_text));

    nb::object hosts = get(get(ts, names.initinfo), names.hosts);
    // With no hosts an empty host element is still added.
    if (kivra::truth(hosts))
        call_method(hosts, names.generate_dom, {root.ptr()});
    else
        sub_element(root, names.host);

    // An invalid object means no text was made natively; the tree is then serialised, parsed again
    // by minidom and indented.
    nb::object text = xml_fast::pretty(root).into_object();
    if (!text.is_valid())
        text = pretty(tostring(root));
    write_file(path_of(self, names.summary_file), names.mode_w, true, text);
}

// Fills a new campaign record, writes the details file, then the summary. Both client and kwargs
// are accepted but ignored.
nb::object generate_xml(nb::handle self, nb::handle /*client*/, nb::handle /*kwargs*/) {
    const Names &names = state.names;
    // A new record on each call keeps results of an earlier call out of this one.
    nb::object campaign = call(global(names.Campaign), {});
    set(get(self, names.dossil), names.campaign, campaign);
    call_method(
        self, names._handle_campaign,
        {get(get(self, names.dossil), names.campaign).ptr(), get(self, names._campaign).ptr()});

    // The text straight from the builder's records where they are all the
    // builder's own; else its element tree, written straight where that gives
    // the same text. The serialised bytes are then only needed for the dump
    // on failure.
    nb::object dossil = get(self, names.dossil);
    nb::object fast = xml_records::pretty(self, dossil).into_object();
    const bool from_records = fast.is_valid();
    nb::object dom;
    if (!from_records) {
        dom = call_method(dossil, names.generate_dom, {});
        fast = xml_fast::pretty(dom).into_object();
    }
    // Three cases: text from the records leaves dom and rough unset; text from the tree leaves
    // only rough unset; otherwise both are set and minidom does the work below. A failure in this
    // serialisation is outside the try, so it leaves no dump.
    nb::object rough = fast.is_valid() ? nb::object() : tostring(dom);

    // Parsing sits inside the try with the write: a control character in a text, for example, is
    // serialised by ElementTree but refused by minidom's parser, and the rough bytes then show
    // where.
    try {
        nb::object text = fast.is_valid() ? fast : pretty(rough);
        write_file(path_of(self, names.details_file), names.mode_w, true, text);
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // without a dump.
        if (!e.matches(PyExc_Exception))
            throw;
        // Keep what was made for a later look, then let the failure go on.
        // While the dump runs the failure is the handled exception, so an
        // error of the dump itself carries it as its __context__.
        PyObject *prev = kivra::get_handled_exception();
        kivra::set_handled_exception(e.value().ptr());
        try {
            // No Python code ran since the records were written (see
            // xml_records::pretty): the builder's tree of them is the one the
            // generic route would have dumped.
            if (!dom.is_valid())
                dom = call_method(dossil, names.generate_dom, {});
            // Builds just what is still lacking: after text from the records both the tree and the
            // bytes, after text from the tree the bytes alone.
            if (!rough.is_valid())
                rough = tostring(dom);
            write_file(path_of(self, names.rough_file), names.mode_wb, false, rough);
        } catch (...) {
            // The earlier handled exception is put back on both ways out, and its reference
            // released; it may be null when none was being handled. Here the dump's own error is
            // what the caller gets.
            kivra::set_handled_exception(prev);
            Py_XDECREF(prev);
            throw;
        }
        kivra::set_handled_exception(prev);
        Py_XDECREF(prev);
        // Rethrows the first failure, so the caller sees it even though the dump succeeded, and no
        // summary is written.
        throw;
    }

    write_summary(self);
    return nb::none();
}

// The handler is a template argument, so the lambda captures nothing. node_arg sets the keyword
// name Python callers use, and none() lets None through to the handler.
template <nb::object (*Handler)(nb::handle, nb::handle, nb::handle)>
void define_handler(nb::handle tp, const char *name, const char *node_arg, const char *doc) {
    nb::cpp_function_def([](nb::handle self, nb::handle record,
                            nb::handle node) { return Handler(self, record, node); },
                         nb::scope(tp), nb::name(name), nb::is_method(), nb::arg("record").none(),
                         nb::arg(node_arg).none(), doc);
}

}  // namespace

void define_chronicle(nb::module_ &m) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(chronicle_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(chronicle_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(chronicle_clear)},
        {Py_tp_new, reinterpret_cast<void *>(PyType_GenericNew)},
        {Py_tp_members, chronicle_members},
        {Py_tp_getset, chronicle_getset},
        {Py_tp_doc, const_cast<char *>(docs::kChronicle)},
        {0, nullptr},
    };
    // The part of the name before the last dot becomes the type's __module__. BASETYPE allows
    // Python subclasses; HAVE_GC requires the traverse slot above.
    PyType_Spec type_spec = {
        "kivra.reporter.chronicle.Chronicle",
        (int)sizeof(ChronicleObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
        slots,
    };
    // The spec and slots are read during this call and can be locals, but the type keeps pointing
    // at the getset table, which therefore has static storage.
    nb::object tp = nb::steal(PyType_FromModuleAndSpec(m.ptr(), &type_spec, nullptr));
    if (!tp.is_valid())
        throw nb::python_error();

    // Methods in the order of the class body.
    nb::cpp_function_def(&chronicle_init, nb::scope(tp), nb::name("__init__"), nb::is_method(),
                         nb::arg("logsdir").none(), nb::arg("campaign").none());
    // Here kwargs is an ordinary required argument of that name, not a collection of extra
    // keywords.
    nb::cpp_function_def(&generate_xml, nb::scope(tp), nb::name("generate_xml"), nb::is_method(),
                         nb::arg("client").none(), nb::arg("kwargs").none(),
                         "Writes ResultsDetails.xml and ResultsSummary.xml into logsdir.");
    // generate_xml calls this one by attribute name on self, so an override in a Python subclass
    // takes effect.
    define_handler<handle_campaign>(tp, "_handle_campaign", "campaign",
                                    "Fills the builder campaign record from the report's root.");
    define_handler<handle_jobexecution>(tp, "_handle_jobexecution", "campaign",
                                        "One builder script record per task of the campaign.");
    define_handler<handle_testscript>(tp, "_handle_testscript", "task",
                                      "Fills a builder script record from a task.");
    define_handler<handle_commonsection>(tp, "_handle_commonsection", "section",
                                         "Fills a common setup or cleanup record.");
    define_handler<handle_testcase>(tp, "_handle_testcase", "section", "Fills a testcase record.");
    define_handler<handle_subsection>(tp, "_handle_subsection", "section",
                                      "Fills a subsection record of a common section.");
    define_handler<handle_testsection>(tp, "_handle_testsection", "section",
                                       "Fills a test-section record of a testcase.");
    define_handler<handle_step>(tp, "_handle_step", "section", "Fills a step record; steps nest.");
    kivra::sign<state.signed_functions>(tp, docs::kMethods, true);
    m.attr("Chronicle") = tp;
}

}  // namespace kivra::chronicle
