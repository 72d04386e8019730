// Task: one script run of the job, its sections and plugins, its result (an
// explicit one, or the sum of its sections') and the counts it rolls up.
#include "campaign/docs.h"
#include "campaign/nodes/internal.h"

namespace kivra::campaign::nodes {

namespace {

// Implements the node for one script run, which keeps sections and plugins together in one
// sections list. Its result is either a value stored under _result or, while there is none, a sum
// worked out from the children at each read. Rolling up replaces the counters and then walks the
// same list, sending plugin counts to pluginsummary and other results to summary. Stopping
// finishes the base stop before shortening the log path. The tables at the end describe all this
// to init_nodes, which builds the type from them.
int task_init(PyObject *self, PyObject *args, PyObject *kwds) {
    if (sub_init_prologue(self, args, kwds, "Task.__init__") < 0)
        return -1;
    return set_first_values(self, task_class);
}

PyObject *task_result_get(PyObject *self, void *) {
    PyObject *r;
    // A negative return is an error, a positive one hands r over as the result, and zero means
    // nothing is stored, so the sum below is used. Sections added later therefore change the
    // result only while _result is absent.
    int found = nlookup(self, names._result, &r);
    if (found < 0)
        return nullptr;
    if (found)
        return r;
    object sections = own(get(self, names.sections));
    if (!sections.is_valid())
        return nullptr;
    // rollup_not_excluded drops a child whose result_rollup is set and false in any form, such as
    // 0. task_roll_up tests for False itself, so a child with 0 is left out of this sum but still
    // counted there.
    return sum_results(sections.ptr(), rollup_not_excluded);
}

int task_result_set(PyObject *self, PyObject *value, void *) {
    // Python calls a setter with a null value for del; this raises the AttributeError that a
    // property without a deleter would.
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "property 'result' of '%.100s' object has no deleter",
                     type_name(Py_TYPE(self)));
        return -1;
    }
    return set(self, names._result, value);
}

PyObject *task_stop(PyObject *self, PyObject *args, PyObject *kwargs) {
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
        // Only the file name is kept, and only after the base stop, which still finds the full
        // path: /logs/run1/task.log becomes task.log. A second stop leaves that name unchanged.
        // The shortened value is what the report shows, since logfile is in task_arg_order.
        object base = own(os_path_call(names.basename, lf.ptr()));
        if (!base.is_valid() || set(self, names.logfile, base.ptr()) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

// The counters are replaced before the walk, so counts from an earlier call are not added to. A
// failure part way returns with the exception set and leaves the counts of the children already
// visited in place.
PyObject *task_roll_up(PyObject *self, PyObject *) {
    if (reset_counters(self) < 0)
        return nullptr;
    object sections = own(get(self, names.sections));
    if (!sections.is_valid())
        return nullptr;
    // Returning 0 from the callback moves on to the next child, and -1 stops the walk with the
    // exception set.
    int rc = for_each(sections.ptr(), [&](PyObject *child) -> int {
        object rr = own(get(child, names.result_rollup));
        if (!rr.is_valid())
            return -1;
        if (rr.ptr() == Py_False)
            return 0;
        int plugin = is_instance_of(child, names.g_Plugin);
        if (plugin < 0)
            return -1;
        if (plugin) {
            object ps = own(get(self, names.pluginsummary));
            if (!ps.is_valid())
                return -1;
            object summary = own(get(child, names.summary));
            if (!summary.is_valid())
                return -1;
            // A plugin with its own summary contributes every pair of it: {passed: 3, failed: 1}
            // adds 3 and 1. Without one it counts once, under its result's name. Both paths return
            // here, so a plugin adds nothing to summary or to the task's health.
            if (summary.ptr() != Py_None)
                return add_counter_items(ps.ptr(), summary.ptr());
            object res = own(get(child, names.result));
            if (!res.is_valid())
                return -1;
            object key = own(lower_name(res.ptr()));
            if (!key.is_valid())
                return -1;
            return counter_add(ps.ptr(), key.ptr(), state.nodes.one);
        }
        object res = own(get(child, names.result));
        if (!res.is_valid())
            return -1;
        // A child without a result is not counted in summary but still reaches add_health_of. Two
        // children whose results give the key passed leave that count at 2.
        if (res.ptr() != Py_None) {
            object s = own(get(self, names.summary));
            if (!s.is_valid())
                return -1;
            object key = own(lower_name(res.ptr()));
            if (!key.is_valid() || counter_add(s.ptr(), key.ptr(), state.nodes.one) < 0)
                return -1;
        }
        return add_health_of(self, child);
    });
    if (rc < 0)
        return nullptr;
    Py_RETURN_NONE;
}

namespace {

// Plugins go into sections, not a list of their own, so they keep their place among the sections
// and take part in the computed result; task_roll_up tells them apart by class.
PyObject *task_add_plugin(PyObject *self, PyObject *args, PyObject *kwargs) {
    return add_child(self, args, kwargs, names.g_Plugin, names.sections, "add_plugin");
}

PyObject *task_add_section(PyObject *self, PyObject *args, PyObject *kwargs) {
    return add_child(self, args, kwargs, names.g_Section, names.sections, "add_section");
}

// There is no row for start or to_report_data, so those names are looked up on the base type.
PyMethodDef task_methods[] = {{"stop", KIVRA_NODE_FN((heard<task_stop, NodeEvent::Stopped>)),
                               METH_VARARGS | METH_KEYWORDS, docs::kTaskStop},
                              {"roll_up", task_roll_up, METH_NOARGS, docs::kTaskRollUp},
                              {"add_plugin", KIVRA_NODE_FN(task_add_plugin),
                               METH_VARARGS | METH_KEYWORDS, docs::kAddPluginHere},
                              {"add_section", KIVRA_NODE_FN(task_add_section),
                               METH_VARARGS | METH_KEYWORDS, docs::kTaskAddSection},
                              {nullptr, nullptr, 0, nullptr}};

// The slot is called _result because result is the computed attribute below. Its row names no
// first value, and task_result_get relies on it being absent until someone assigns a result.
const AttrDef task_attrs[] = {{"logfile", kTLogfile, First::kNone},
                              {"summary", kTSummary, First::kCounter},
                              {"pluginsummary", kTPluginsummary, First::kCounter},
                              {"health_result", kTHealthResult, First::kNone},
                              {"health_summary", kTHealthSummary, First::kCounter},
                              {"sections", kTSections, First::kList},
                              {"_result", kTResult},
                              {"script_type", kTScriptType},
                              {"description", kTDescription},
                              {"testscript", kTTestscript},
                              {"testscript_hash", kTTestscriptHash},
                              {"datafile", kTDatafile},
                              {"datafile_hash", kTDatafileHash},
                              {"xref", kTXref},
                              {"parameters", kTParameters},
                              {nullptr, 0}};

const PyGetSetDef task_computed[] = {
    {"result", task_result_get, task_result_set, docs::attribute("result"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The name result matches no slot, so report_entries reads it by the generic attribute lookup,
// which runs task_result_get and may sum the sections again for each report.
const char *const task_arg_order[] = {
    "type",        "id",         "fullid",          "idlist",        "name",
    "script_type", "starttime",  "stoptime",        "runtime",       "description",
    "logfile",     "testscript", "testscript_hash", "datafile",      "datafile_hash",
    "xref",        "parameters", "summary",         "pluginsummary", "result",
    "details",     "extra",      "sections",        "health_result", "health_summary",
    nullptr};

}  // namespace

// task_init passes this same object to set_first_values, so new nodes and the type itself are set
// up from one description.
const NodeClass task_class = {NodeKind::Task, "kivra.reporter.campaign.Task",
                              "Task",         docs::kTask,
                              task_init,      task_methods,
                              task_attrs,     task_computed,
                              task_arg_order};

}  // namespace kivra::campaign::nodes
