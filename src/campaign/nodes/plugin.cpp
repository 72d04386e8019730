// Plugin: a plugin's run, under the campaign or a task, with its sections,
// its log file and the summary of its sections' results.
#include "campaign/docs.h"
#include "campaign/nodes/internal.h"

namespace kivra::campaign::nodes {

namespace {

// The prologue handles the arguments first, and a failure there returns before any of Plugin's own
// slots get their starting values from plugin_class.
int plugin_init(PyObject *self, PyObject *args, PyObject *kwds) {
    if (sub_init_prologue(self, args, kwds, "Plugin.__init__") < 0)
        return -1;
    return set_first_values(self, plugin_class);
}

// getattr(self, "logfile", None) is true
int has_true_logfile(PyObject *self, object *out) {
    // A new plugin has no logfile attribute, so the lookup gives None and the answer is 0. *out is
    // filled for a false value too, and left alone on -1.
    object lf = own(nget_or_none(self, names.logfile));
    if (!lf.is_valid())
        return -1;
    int truth = PyObject_IsTrue(lf.ptr());
    if (truth < 0)
        return -1;
    *out = lf;
    return truth;
}

PyObject *plugin_start(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (reject_positional(args, "start") < 0)
        return nullptr;
    object r = own(base_start_impl(self, kwargs));
    if (!r.is_valid())
        return nullptr;
    object parent = own(get(self, names._parent));
    if (!parent.is_valid())
        return nullptr;
    int is_campaign = is_instance_of(parent.ptr(), names.g_Campaign);
    if (is_campaign < 0)
        return nullptr;
    // Directly under a campaign the summary starts as an empty counter. Under a task it stays as
    // it was until plugin_roll_up finds sections to count.
    if (is_campaign && set_new_counter(self, names.summary) < 0)
        return nullptr;
    object lf;
    int has = has_true_logfile(self, &lf);
    if (has < 0)
        return nullptr;
    if (has) {
        // Read again instead of reusing the earlier value, because the truth test of logfile may
        // have run Python code that changed the parent.
        parent = own(get(self, names._parent));
        if (!parent.is_valid())
            return nullptr;
        int is_task = is_instance_of(parent.ptr(), names.g_Task);
        if (is_task < 0)
            return nullptr;
        // start_logs records the file's present size as "begin", which plugin_stop later subtracts
        // to get what this plugin wrote. A plugin whose parent is not a Task gets no starting
        // offset here.
        if (is_task && start_logs(self, lf.ptr()) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *plugin_stop(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (reject_positional(args, "stop") < 0)
        return nullptr;
    // Works on a copy because logfile is taken out of it before base_stop_impl receives the
    // remaining keywords.
    object kw = own(copy_kwargs(kwargs));
    if (!kw.is_valid())
        return nullptr;
    object newlog = own(pop_kw(kw.ptr(), names.logfile, Py_None));
    if (!newlog.is_valid())
        return nullptr;
    // Tests for the key and not its value, so stop(result=None) also counts as explicit and turns
    // off the summing over sections below.
    int explicit_result = PyDict_Contains(kw.ptr(), names.result);
    if (explicit_result < 0)
        return nullptr;
    object r = own(base_stop_impl(self, kw.ptr()));
    if (!r.is_valid())
        return nullptr;

    object sections = own(get(self, names.sections));
    if (!sections.is_valid())
        return nullptr;
    int nonempty = PyObject_IsTrue(sections.ptr());
    if (nonempty < 0)
        return nullptr;
    if (nonempty && !explicit_result) {
        int any_false = 0;
        if (for_each(sections.ptr(), [&](PyObject *c) -> int {
                object rr = own(get(c, names.result_rollup));
                if (!rr.is_valid())
                    return -1;
                // An identity test: a rollup of None or 0 does not count as False. The 1 returned
                // on a match is not negative, so the caller does not take it for an error.
                if (rr.ptr() == Py_False) {
                    any_false = 1;
                    return 1;
                }
                return 0;
            }) < 0)
            return nullptr;
        // Without a section whose rollup is False, the result stays as base_stop_impl left it, and
        // the last step turns None into the default. The sum uses the same predicate by which
        // plugin_roll_up leaves sections out.
        if (any_false) {
            object total = own(sum_results(sections.ptr(), rollup_not_false));
            if (!total.is_valid() || set(self, names.result, total.ptr()) < 0)
                return nullptr;
        }
    }

    object lf;
    int has = has_true_logfile(self, &lf);
    if (has < 0)
        return nullptr;
    if (has) {
        int newtrue = PyObject_IsTrue(newlog.ptr());
        if (newtrue < 0)
            return nullptr;
        int differs = 0;
        // The comparison uses the logfile as it stands before it is cut to its base name. A
        // missing or false new name leaves differs at 0, which leads to the measuring branch.
        if (newtrue) {
            differs = PyObject_RichCompareBool(newlog.ptr(), lf.ptr(), Py_NE);
            if (differs < 0)
                return nullptr;
        }
        object logs = own(get(self, names.logs));
        if (!logs.is_valid())
            return nullptr;
        int logs_set = PyObject_IsTrue(logs.ptr());
        if (logs_set < 0)
            return nullptr;
        // Output moved to another file, so the old offset means nothing. With logfile
        // "/tmp/a.log", stop(logfile="/out/b.log") stores file "b.log", begin 0 and size -1, and
        // logfile becomes "b.log". Empty logs stay empty.
        if (newtrue && differs) {
            object base = own(os_path_call(names.basename, newlog.ptr()));
            if (!base.is_valid())
                return nullptr;
            if (logs_set) {
                object fresh = own(PyDict_New());
                if (!fresh.is_valid())
                    return nullptr;
                object zero_begin = own(PyLong_FromLong(0));
                // The same -1 that measure_size stores when the file's size cannot be read.
                object minus_one = own(PyLong_FromLong(-1));
                if (!zero_begin.is_valid() || !minus_one.is_valid())
                    return nullptr;
                if (PyDict_SetItem(fresh.ptr(), names.file, base.ptr()) < 0 ||
                    PyDict_SetItem(fresh.ptr(), names.begin, zero_begin.ptr()) < 0 ||
                    PyDict_SetItem(fresh.ptr(), names.size, minus_one.ptr()) < 0 ||
                    set(self, names.logs, fresh.ptr()) < 0)
                    return nullptr;
            }
            if (set(self, names.logfile, base.ptr()) < 0)
                return nullptr;
        } else {
            // Measured before logfile loses its directory below, since getsize needs the full
            // path. With begin 100 and a file now 350 bytes long, size becomes 250.
            if (logs_set) {
                object cur = own(get(self, names.logfile));
                if (!cur.is_valid() || measure_size(logs.ptr(), cur.ptr()) < 0)
                    return nullptr;
            }
            object cur = own(get(self, names.logfile));
            if (!cur.is_valid())
                return nullptr;
            object base = own(os_path_call(names.basename, cur.ptr()));
            if (!base.is_valid() || set(self, names.logfile, base.ptr()) < 0)
                return nullptr;
        }
    }

    object res = own(get(self, names.result));
    if (!res.is_valid())
        return nullptr;
    // Runs last, so an explicit result or one summed from the sections wins. The default is looked
    // up by name at this moment, so a rebound global is honoured.
    if (res.ptr() == Py_None) {
        PyObject *passed = module_global(names.g_Passed);
        if (!passed || set(self, names.result, passed) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

PyObject *plugin_roll_up(PyObject *self, PyObject *) {
    object sections = own(get(self, names.sections));
    if (!sections.is_valid())
        return nullptr;
    int nonempty = PyObject_IsTrue(sections.ptr());
    if (nonempty < 0)
        return nullptr;
    // A new counter for each roll-up keeps repeated calls from adding to earlier counts. With no
    // sections the existing summary is left untouched.
    if (nonempty && set_new_counter(self, names.summary) < 0)
        return nullptr;
    object results = own(PyList_New(0));
    if (!results.is_valid())
        return nullptr;
    if (for_each(sections.ptr(), [&](PyObject *c) -> int {
            object r = own(get(c, names.result));
            if (!r.is_valid())
                return -1;
            if (r.ptr() == Py_None)
                return 0;
            int keep = rollup_not_false(c);
            // 0 skips the section and goes on, while -1 passes the error out through for_each.
            if (keep <= 0)
                return keep;
            return PyList_Append(results.ptr(), r.ptr());
        }) < 0)
        return nullptr;
    // Results are collected first and counted afterwards, one per section kept. Sections with
    // results A, A and None give a single key with count 2. If none qualifies, the new counter
    // stays empty.
    if (PyList_GET_SIZE(results.ptr()) > 0) {
        object summary = own(get(self, names.summary));
        if (!summary.is_valid())
            return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.ptr()); i++) {
            object key = own(lower_name(PyList_GET_ITEM(results.ptr(), i)));
            if (!key.is_valid() || counter_add(summary.ptr(), key.ptr(), state.nodes.one) < 0)
                return nullptr;
        }
    }
    Py_RETURN_NONE;
}

namespace {

PyObject *plugin_add_section(PyObject *self, PyObject *args, PyObject *kwargs) {
    return add_child(self, args, kwargs, names.g_Section, names.sections, "add_section");
}

// The inner parentheses keep the comma between the template arguments from splitting the macro's
// argument. Only start and stop go through heard, with their own event.
PyMethodDef plugin_methods[] = {{"start", KIVRA_NODE_FN((heard<plugin_start, NodeEvent::Started>)),
                                 METH_VARARGS | METH_KEYWORDS, docs::kLoggedStart},
                                {"stop", KIVRA_NODE_FN((heard<plugin_stop, NodeEvent::Stopped>)),
                                 METH_VARARGS | METH_KEYWORDS, docs::kPluginStop},
                                {"roll_up", plugin_roll_up, METH_NOARGS, docs::kPluginRollUp},
                                {"add_section", KIVRA_NODE_FN(plugin_add_section),
                                 METH_VARARGS | METH_KEYWORDS, docs::kAddSectionHere},
                                {nullptr, nullptr, 0, nullptr}};

// Rows follow the order of PluginSlot. The rows for logfile and description give no first value,
// so those attributes do not exist until set, and the null name ends the table.
const AttrDef plugin_attrs[] = {{"sections", kPSections, First::kList},
                                {"result", kPResult, First::kNone},
                                {"summary", kPSummary, First::kNone},
                                {"health_result", kPHealthResult, First::kNone},
                                {"health_summary", kPHealthSummary, First::kCounter},
                                {"logs", kPLogs, First::kDict},
                                {"logfile", kPLogfile},
                                {"description", kPDescription},
                                {nullptr, 0}};

// Holds just the terminator: Plugin adds no computed attributes of its own.
const PyGetSetDef plugin_computed[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

// Attribute names in their own order, not slot order. It includes fullid and idlist, which are
// computed from the parent path and have no slot, and leaves out health_summary, which has one.
// The null pointer ends it.
const char *const plugin_arg_order[] = {
    "type",     "id",      "fullid",      "idlist",   "name",          "starttime",
    "stoptime", "runtime", "description", "logfile",  "logs",          "summary",
    "result",   "details", "extra",       "sections", "health_result", nullptr};

}  // namespace

// The values are positional and must keep the member order of NodeClass. plugin_init passes this
// same object to set_first_values.
const NodeClass plugin_class = {NodeKind::Plugin, "kivra.reporter.campaign.Plugin",
                                "Plugin",         docs::kPlugin,
                                plugin_init,      plugin_methods,
                                plugin_attrs,     plugin_computed,
                                plugin_arg_order};

}  // namespace kivra::campaign::nodes
