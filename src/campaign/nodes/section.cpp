// Section: a section or step of a script, with its own sections, its log
// file's measurements, and its ignore mark in the document when it does not
// roll up.
#include "campaign/docs.h"
#include "campaign/nodes/internal.h"

namespace kivra::campaign::nodes {

namespace {

// Implements the node for a step within a script run; the functions do the work, and the tables
// after them are gathered in section_class, from which init_nodes makes the Python type. Start
// stores logfile, runs the base start and then calls start_logs, while stop runs the base stop
// first and measures the log's size last. The two share the node's logfile and logs attributes, so
// a stop measures nothing unless both are true by then. Children added here are of this same
// class, which lets steps nest.
int section_init(PyObject *self, PyObject *args, PyObject *kwds) {
    if (sub_init_prologue(self, args, kwds, "Section.__init__") < 0)
        return -1;
    return set_first_values(self, section_class);
}

PyObject *section_start(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (reject_positional(args, "start") < 0)
        return nullptr;
    // The logfile entry is popped from a copy, so the dictionary passed in keeps it while
    // base_start_impl gets the keywords without it.
    object kw = own(copy_kwargs(kwargs));
    if (!kw.is_valid())
        return nullptr;
    object lf = own(pop_kw(kw.ptr(), names.logfile, Py_None));
    if (!lf.is_valid() || set(self, names.logfile, lf.ptr()) < 0)
        return nullptr;
    object r = own(base_start_impl(self, kw.ptr()));
    if (!r.is_valid())
        return nullptr;
    // Read back rather than reusing lf, because the base start has run since it was stored. None
    // or an empty path is false and ends the start without start_logs.
    object cur = own(get(self, names.logfile));
    if (!cur.is_valid())
        return nullptr;
    int truth = PyObject_IsTrue(cur.ptr());
    if (truth < 0)
        return nullptr;
    if (truth && start_logs(self, cur.ptr()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *section_stop(PyObject *self, PyObject *args, PyObject *kwargs) {
    object r = own(base_stop(self, args, kwargs));
    if (!r.is_valid())
        return nullptr;
    object lf = own(get(self, names.logfile));
    if (!lf.is_valid())
        return nullptr;
    int truth = PyObject_IsTrue(lf.ptr());
    if (truth < 0)
        return nullptr;
    if (truth) {
        object logs = own(get(self, names.logs));
        if (!logs.is_valid())
            return nullptr;
        // An empty dict is false, so a node whose logs holds no entries stops without a
        // measurement even when logfile is set.
        int logs_set = PyObject_IsTrue(logs.ptr());
        if (logs_set < 0)
            return nullptr;
        if (logs_set) {
            // Fetched again because the truth tests above may run Python code that rebinds
            // logfile.
            object cur = own(get(self, names.logfile));
            if (!cur.is_valid() || measure_size(logs.ptr(), cur.ptr()) < 0)
                return nullptr;
        }
    }
    Py_RETURN_NONE;
}

PyObject *section_add_section(PyObject *self, PyObject *args, PyObject *kwargs) {
    return add_child(self, args, kwargs, names.g_Section, names.sections, "add_section");
}

// report_items in report.cpp produces this same mapping for a writer without calling this
// function, adding the mark itself for kind 4. A change to the mark here has to be made there too,
// or the two routes give different documents.
PyObject *section_to_report_data(PyObject *self, PyObject *) {
    object d = own(base_to_report_data_impl(self));
    if (!d.is_valid())
        return nullptr;
    object rr = own(get(self, names.result_rollup));
    if (!rr.is_valid())
        return nullptr;
    // Identity with False decides: a result_rollup of None, 0 or an empty string adds no mark. The
    // entry is set after the base mapping is complete, so as a new key it comes last.
    if (rr.ptr() == Py_False && PyObject_SetItem(d.ptr(), names.ignore, Py_True) < 0)
        return nullptr;
    return d.release().ptr();
}

PyMethodDef section_methods[] = {
    {"start", KIVRA_NODE_FN((heard<section_start, NodeEvent::Started>)),
     METH_VARARGS | METH_KEYWORDS, docs::kLoggedStart},
    {"stop", KIVRA_NODE_FN((heard<section_stop, NodeEvent::Stopped>)), METH_VARARGS | METH_KEYWORDS,
     docs::kSectionStop},
    {"add_section", KIVRA_NODE_FN(section_add_section), METH_VARARGS | METH_KEYWORDS,
     docs::kAddSectionHere},
    {"to_report_data", section_to_report_data, METH_NOARGS, docs::kSectionToReportData},
    {nullptr, nullptr, 0, nullptr}};

// Rows must follow slot order, continuing from the base class's slots: record_slots compares each
// index with a running count and the total with kSectionSlots, and a mismatch makes the import
// fail with SystemError.
const AttrDef section_attrs[] = {{"result", kSResult, First::kNone},
                                 {"health_result", kSHealthResult, First::kNone},
                                 {"health_summary", kSHealthSummary, First::kCounter},
                                 {"sections", kSSections, First::kLazyList},
                                 {"logfile", kSLogfile, First::kNone},
                                 {"logs", kSLogs, First::kDict},
                                 {"vesk_uid", kSVeskUid},
                                 {"testcase_type", kSTestcaseType},
                                 {"testcase_signature", kSTestcaseSignature},
                                 {"data_hash", kSDataHash},
                                 {"description", kSDescription},
                                 {"xref", kSXref},
                                 {"parameters", kSParameters},
                                 {nullptr, 0}};

// Only the terminator: result is an ordinary slot here, whereas Task computes it.
const PyGetSetDef section_computed[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

// This order becomes the class's _ARG_ORDER list and so the order of the report's keys; entries
// equal to None, [] or {} are dropped. logfile is not listed, so the path stays out of the mapping
// while logs goes in.
const char *const section_arg_order[] = {"type",          "id",
                                         "fullid",        "idlist",
                                         "vesk_uid",      "name",
                                         "testcase_type", "testcase_signature",
                                         "data_hash",     "starttime",
                                         "stoptime",      "runtime",
                                         "description",   "xref",
                                         "logs",          "parameters",
                                         "result",        "details",
                                         "extra",         "sections",
                                         "health_result", "health_summary",
                                         nullptr};

}  // namespace

// The kind must equal this class's index in kClasses, which is 4, the number report_items tests
// before adding the ignore mark.
const NodeClass section_class = {NodeKind::Section, "kivra.reporter.campaign.Section",
                                 "Section",         docs::kSection,
                                 section_init,      section_methods,
                                 section_attrs,     section_computed,
                                 section_arg_order};

}  // namespace kivra::campaign::nodes
