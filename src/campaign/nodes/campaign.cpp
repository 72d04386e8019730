// Campaign: the root of a report tree (the job), its tasks and plugins, the
// totals it rolls up from them, and the listener a new root is given.
#include "campaign/docs.h"
#include "campaign/nodes/internal.h"

namespace kivra::campaign {

// Builds the root node, collects its children and totals them. Construction fills the slots from
// campaign_attrs before the listener is told of the node. Tasks and plugins are made through
// add_child and share one tasks list, so code that treats them differently tests each child's
// class. stop hands its keywords to the base stop and then sets a weight on the summary counter;
// roll_up rebuilds the counters from the summaries the children hold at that moment, so a child
// must be totalled before its campaign. campaign_class gathers the functions and tables from which
// the type is made.
RootListener root_listener = nullptr;

namespace nodes {

namespace {

int campaign_init(PyObject *self, PyObject *args, PyObject *kwds) {
    if (sub_init_prologue(self, args, kwds, "Campaign.__init__") < 0)
        return -1;
    if (set_first_values(self, campaign_class) < 0)
        return -1;
    // A node that reaches this point with a listener keeps it and is not announced again here.
    if (!N(self)->listener) {
        EventSink *sink = root_listener ? root_listener(self) : nullptr;
        // A null sink alone means that nobody listens; only a null sink with an exception set
        // fails the constructor.
        if (!sink && PyErr_Occurred())
            return -1;
        if (sink) {
            // The node owns one count on the sink, which node_dealloc gives back. Storing the sink
            // before added() runs means the count is returned even if that call fails.
            sink->retain();
            N(self)->listener = sink;
            NodeObject *o = N(self);
            if (sink->added(self, nullptr, o->slots[kId], o->slots[kSeqNum], o->slots[kType]) < 0)
                return -1;
        }
    }
    return 0;
}

// Hands out the tasks object itself, not a copy, so a change made through testscripts shows in
// tasks, plugins included.
PyObject *campaign_testscripts(PyObject *self, void *) {
    return get(self, names.tasks);
}

// Summed afresh at each read, with a filter that lets tasks and plugins alike through. Children
// whose result is None are skipped, and an empty list gives None because the total stays 0.
PyObject *campaign_result(PyObject *self, void *) {
    object tasks = own(get(self, names.tasks));
    if (!tasks.is_valid())
        return nullptr;
    return sum_results(tasks.ptr(), [](PyObject *) { return 1; });
}

PyObject *campaign_stop(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (reject_positional(args, "stop") < 0)
        return nullptr;
    // num_tasks is removed from a copy because heard() passes the original keywords to the
    // listener afterwards, which therefore still sees it.
    object kw = own(copy_kwargs(kwargs));
    if (!kw.is_valid())
        return nullptr;
    object num_tasks = own(pop_kw(kw.ptr(), names.num_tasks, state.nodes.zero));
    if (!num_tasks.is_valid())
        return nullptr;
    // The base stop goes first: if it fails, totaltasks and the weight stay untouched by this
    // function.
    object r = own(base_stop_impl(self, kw.ptr()));
    if (!r.is_valid())
        return nullptr;
    if (set(self, names.totaltasks, num_tasks.ptr()) < 0)
        return nullptr;
    // Without num_tasks the default 0 ends the work here, which also keeps zero out of the
    // division below.
    int positive = PyObject_RichCompareBool(num_tasks.ptr(), state.nodes.zero, Py_GT);
    if (positive < 0)
        return nullptr;
    if (positive) {
        object tasks = own(get(self, names.tasks));
        if (!tasks.is_valid())
            return nullptr;
        long count = 0;
        if (for_each(tasks.ptr(), [&](PyObject *t) -> int {
                object st = own(get(t, names.starttime));
                if (!st.is_valid())
                    return -1;
                int started = PyObject_IsTrue(st.ptr());
                // Zero skips a child that has not started and goes on with the walk; -1 ends it
                // with the error.
                if (started <= 0)
                    return started;
                int plugin = is_instance_of(t, names.g_Plugin);
                if (plugin < 0)
                    return -1;
                if (!plugin)
                    count++;
                return 0;
            }) < 0)
            return nullptr;
        object n = own(PyLong_FromLong(count));
        if (!n.is_valid())
            return nullptr;
        // Share of the announced tasks that started. With num_tasks 4 and three started tasks plus
        // one started plugin, count is 3 and the weight 0.75. Nothing caps it: five started tasks
        // would give 1.25.
        object weight = own(PyNumber_TrueDivide(n.ptr(), num_tasks.ptr()));
        if (!weight.is_valid())
            return nullptr;
        object summary = own(get(self, names.summary));
        if (!summary.is_valid() || PyObject_SetAttr(summary.ptr(), names.weight, weight.ptr()) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

}  // namespace

// Starts from new counters, so calling it twice does not count a child twice. An error in the
// middle of the walk leaves the totals of the children handled so far.
PyObject *campaign_roll_up(PyObject *self, PyObject *) {
    if (reset_counters(self) < 0)
        return nullptr;
    object tasks = own(get(self, names.tasks));
    if (!tasks.is_valid())
        return nullptr;
    int rc = for_each(tasks.ptr(), [&](PyObject *node) -> int {
        object target = own(get(self, names.summary));
        if (!target.is_valid())
            return -1;
        object t = own(nget_or_none(node, names.type));
        if (!t.is_valid())
            return -1;
        int standalone = 0;
        // A type that is not a string, None included, leaves standalone at 0 instead of raising.
        if (PyUnicode_Check(t.ptr())) {
            object low = own(call_method0(t.ptr(), names.lower));
            if (!low.is_valid())
                return -1;
            standalone = PyObject_RichCompareBool(low.ptr(), names.standalone, Py_EQ);
            if (standalone < 0)
                return -1;
        }
        int plugin = is_instance_of(node, names.g_Plugin);
        if (plugin < 0)
            return -1;
        // Only a plugin that is not standalone is counted apart. A plugin of type "Standalone"
        // lowers to "standalone" and goes to summary, one with type None goes to pluginsummary,
        // and a task goes to summary whatever its type.
        if (plugin && !standalone) {
            target = own(get(self, names.pluginsummary));
            if (!target.is_valid())
                return -1;
        }
        object summary = own(get(node, names.summary));
        if (!summary.is_valid() || add_counter_items(target.ptr(), summary.ptr()) < 0)
            return -1;
        return add_health_of(self, node);
    });
    if (rc < 0)
        return nullptr;
    Py_RETURN_NONE;
}

namespace {

// The Plugin class is looked up in the module namespace at each call, and the new child joins the
// tasks list in order of creation.
PyObject *campaign_add_plugin(PyObject *self, PyObject *args, PyObject *kwargs) {
    return add_child(self, args, kwargs, names.g_Plugin, names.tasks, "add_plugin");
}

PyObject *campaign_add_task(PyObject *self, PyObject *args, PyObject *kwargs) {
    return add_child(self, args, kwargs, names.g_Task, names.tasks, "add_task");
}

// Only stop is wrapped in heard(): add_child itself tells a child's listener of the new node, and
// roll_up raises no event from here. The cast entries take keywords, a signature PyMethodDef
// cannot hold directly.
PyMethodDef campaign_methods[] = {
    {"stop", KIVRA_NODE_FN((heard<campaign_stop, NodeEvent::Stopped>)),
     METH_VARARGS | METH_KEYWORDS, docs::kCampaignStop},
    {"roll_up", campaign_roll_up, METH_NOARGS, docs::kCampaignRollUp},
    {"add_plugin", KIVRA_NODE_FN(campaign_add_plugin), METH_VARARGS | METH_KEYWORDS,
     docs::kCampaignAddPlugin},
    {"add_task", KIVRA_NODE_FN(campaign_add_task), METH_VARARGS | METH_KEYWORDS,
     docs::kCampaignAddTask},
    {nullptr, nullptr, 0, nullptr}};

// Rows must stay in slot order, which is also the order set_first_values follows. result and
// testscripts are absent because they are computed and have no slot.
const AttrDef campaign_attrs[] = {{"summary", kCSummary, First::kCounter},
                                  {"pluginsummary", kCPluginsummary, First::kCounter},
                                  {"health_result", kCHealthResult, First::kNone},
                                  {"health_summary", kCHealthSummary, First::kCounter},
                                  {"totaltasks", kCTotaltasks, First::kZero},
                                  {"tasks", kCTasks, First::kList},
                                  {"job_type", kCJobType},
                                  {"suite_name", kCSuiteName},
                                  {"cli", kCCli},
                                  {"jobfile", kCJobfile},
                                  {"jobfile_hash", kCJobfileHash},
                                  {"xref", kCXref},
                                  {"kivrapath", kCKivrapath},
                                  {"kivraversion", kCKivraversion},
                                  {"host", kCHost},
                                  {"submitter", kCSubmitter},
                                  {"user", kCUser},
                                  {"archivefile", kCArchivefile},
                                  {"source_id", kCSourceId},
                                  {nullptr, 0}};

const PyGetSetDef campaign_computed[] = {
    {"testscripts", campaign_testscripts, readonly_set, docs::attribute("testscripts"),
     const_cast<char *>("testscripts")},
    {"result", campaign_result, readonly_set, docs::attribute("result"),
     const_cast<char *>("result")},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// An order of its own, independent of the slots: it mixes in attributes that campaign_attrs lacks,
// such as id and details, and the computed result.
const char *const campaign_arg_order[] = {
    "job_type",       "suite_name",    "type",      "id",
    "fullid",         "idlist",        "name",      "starttime",
    "stoptime",       "runtime",       "cli",       "jobfile",
    "jobfile_hash",   "xref",          "kivrapath", "kivraversion",
    "host",           "submitter",     "user",      "archivefile",
    "summary",        "pluginsummary", "result",    "details",
    "extra",          "totaltasks",    "tasks",     "health_result",
    "health_summary", "source_id",     nullptr};

}  // namespace

// Initialised by position, so the entries must follow the field order of NodeClass.
const NodeClass campaign_class = {NodeKind::Campaign, "kivra.reporter.campaign.Campaign",
                                  "Campaign",         docs::kCampaign,
                                  campaign_init,      campaign_methods,
                                  campaign_attrs,     campaign_computed,
                                  campaign_arg_order};

}  // namespace nodes

}  // namespace kivra::campaign
