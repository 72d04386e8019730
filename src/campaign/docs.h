// The docstrings of kivra.reporter.campaign, with the text signatures that
// help() and inspect.signature read from their first lines. Kept apart from
// the code so that a change of wording never touches a code path.
#pragma once

#include <cstring>

namespace kivra::campaign::docs {

// Module docstring. It carries no signature line, since a module is not callable and help() shows
// the whole text. The arrays here have static storage, which the method tables depend on: a
// PyMethodDef keeps the pointer to its doc and copies nothing. The constants and registered names
// listed in the text are repeated by hand, so changing a value elsewhere means changing this
// wording too.
inline constexpr const char kModule[] =
    "The report model of one job run and its results document.\n"
    "\n"
    "The framework's reporter builds a tree of report nodes: a Campaign root,\n"
    "a Task per script run (Campaign.add_task), Plugin nodes for plugin runs\n"
    "(add_plugin) and nested Section nodes (add_section). Each node is timed\n"
    "by start() and stop(), takes the data running scripts report through\n"
    "update(), and rolls its result and health up the tree when it stops.\n"
    "dump_json() and dump_yaml() write a node's results document.\n"
    "\n"
    "    c = Campaign(id=\"job\", seq_num=0); c.start()\n"
    "    t = c.add_task(id=\"script\", seq_num=1); t.start(logfile=path)\n"
    "    s = t.add_section(id=\"setup\", seq_num=1); s.start(logfile=path)\n"
    "    s.stop(result=Passed); t.stop(); c.stop(num_tasks=1)\n"
    "    text = c.dump_json()\n"
    "\n"
    "Constants (looked up in this module at each use, so rebinding one\n"
    "changes later calls):\n"
    "\n"
    "VERSION -- \"3.4\", the \"version\" of every results document.\n"
    "VALUE_IGNORE -- [None, [], {}]: values a node's mapping leaves out.\n"
    "FLOAT_PRECISION -- 2, the decimal digits YAML writes of a float.\n"
    "YAML_MAP, YAML_STR, YAML_FLT -- the YAML tags of a node's mapping, of\n"
    "    strings and of floats.\n"
    "\n"
    "Classes: ReportObjectBase (the common base), Campaign, Task, Plugin,\n"
    "Section, ReportHeader (a node wrapped as a document), and the encoders\n"
    "JSONDumper (a json.JSONEncoder: nodes, results, counters, date-times) and\n"
    "YAMLDumper (a yaml.SafeDumper with this module's representers\n"
    "registered: str_representer, float_representer, type_representer,\n"
    "unknown_representer, ResultCounter_representer, TestResult_representer,\n"
    "AttrDict_representer).\n"
    "\n"
    "The framework names the module imports (yaml, json, os, datetime,\n"
    "get_time, recursive_update, ResultCounter, TestResult, Passed, Skipped,\n"
    "AttrDict) are bound here too; the nodes read them from this namespace.";

// --- ReportHeader -----------------------------------------------------------

inline constexpr const char kReportHeader[] =
    "ReportHeader(report)\n--\n\n"
    "A results document: {\"version\": VERSION, \"report\": report}.\n"
    "\n"
    "report is usually a report node; the header keeps it, not a copy.";
// CPython splits this text at the "--" line: the part before it becomes __text_signature__, the
// rest __doc__. That works only if the text starts with the method's Python name and an opening
// bracket, and no blank line comes before the marker. Otherwise help() prints the raw signature as
// prose. The $ marks the parameter that inspect.signature drops on a bound method.
inline constexpr const char kReportHeaderAsDict[] =
    "as_dict($self, /)\n--\n\n"
    "The document's mapping, the data dictionary itself.";
// Describes a data attribute, so it has no signature line; a "--" marker here would be shown to
// the reader as plain text.
inline constexpr const char kReportHeaderData[] =
    "The document's mapping: \"version\" then \"report\".";

// --- classes ------------------------------------------------------------------

inline constexpr const char kReportObjectBase[] =
    "ReportObjectBase(id, seq_num, parent=None, type=None)\n--\n\n"
    "The common base of every report node.\n"
    "\n"
    "Sets type (the type argument if true, else the class name), id,\n"
    "seq_num, _parent, name (= id), starttime, stoptime, runtime and\n"
    "result_rollup (None), details ([]) and extra ({}). _ARG_ORDER, a class\n"
    "attribute, lists the attributes that update() sets and the keys, in\n"
    "order, of the node's mapping; every subclass has its own.";
// The bare * tells inspect.signature that every parameter is keyword-only, unlike
// ReportObjectBase, whose signature also takes id and seq_num by position. The same form is used
// for Task, Plugin and Section.
inline constexpr const char kCampaign[] =
    "Campaign(*, id, seq_num, parent=None, type=None)\n--\n\n"
    "The root node of a job run.\n"
    "\n"
    "Its tasks list holds the Task and job-level Plugin children; summary,\n"
    "pluginsummary and health_summary count their results (ResultCounter),\n"
    "health_result combines their health. Keyword arguments only.\n"
    "\n"
    "    c = Campaign(id=\"job\", seq_num=0)";
// The children are documented as counted at stop(), so the summaries of a task that is still
// running need not reflect its sections yet.
inline constexpr const char kTask[] =
    "Task(*, id, seq_num, parent=None, type=None)\n--\n\n"
    "One script run of the job, made by Campaign.add_task().\n"
    "\n"
    "Its sections list holds Section and Plugin children. stop() counts\n"
    "their results into summary and pluginsummary and cuts logfile down to\n"
    "its base name. Keyword arguments only.";
// Unlike a section, a plugin given no result works one out, so the text has to say when a result
// passed to stop() takes precedence.
inline constexpr const char kPlugin[] =
    "Plugin(*, id, seq_num, parent=None, type=None)\n--\n\n"
    "One plugin run, made by add_plugin() of a campaign or a task.\n"
    "\n"
    "start(logfile=...) notes where its output begins in the log file\n"
    "(logs); stop() computes its result from its sections unless a result\n"
    "is given. Keyword arguments only.";
// Sections nest to any depth, which is why the roll-up is described in terms of an enclosing
// section or plugin and not of a task.
inline constexpr const char kSection[] =
    "Section(*, id, seq_num, parent=None, type=None)\n--\n\n"
    "A part of a script run (common setup, testcase, step, ...), made by\n"
    "add_section() of a task, a plugin or another section.\n"
    "\n"
    "start(logfile=...) notes the log file's size; stop() records how much\n"
    "was written (logs) and rolls the result up into an enclosing section\n"
    "or plugin. Keyword arguments only.";

// --- ReportObjectBase methods ---------------------------------------------------

inline constexpr const char kStart[] =
    "start($self, /, **kwargs)\n--\n\n"
    "Start the node: starttime = get_time(), then update(kwargs).\n"
    "\n"
    "Every keyword is data for update(): a name in _ARG_ORDER sets that\n"
    "attribute (starttime=t keeps t), any other goes into extra.\n"
    "Returns None.";
// result_rollup is popped before update() sees the keywords, so it does not pass through the data
// merge. With stop(result=Failed, result_rollup=False) the node becomes Failed and its parent is
// left alone, because roll_up() is skipped.
inline constexpr const char kStop[] =
    "stop($self, /, **kwargs)\n--\n\n"
    "Stop the node: stoptime = get_time(), runtime in seconds (when\n"
    "started), result_rollup = kwargs.pop(\"result_rollup\", True), then\n"
    "update() with the other keywords and, unless result_rollup is false,\n"
    "roll_up().\n"
    "\n"
    "Keywords: result (a TestResult), result_rollup, and any attribute or\n"
    "extra data as for update(). Returns None.\n"
    "\n"
    "    section.stop(result=Failed, description=\"timed out\")";
// data follows the slash, so it may be passed by position or by name. Example of the split: for
// {"name": "x", "speed": 3}, name is a node attribute and is set, while speed is not and is merged
// into extra.
inline constexpr const char kUpdate[] =
    "update($self, /, data)\n--\n\n"
    "Merge a mapping of reported data into the node.\n"
    "\n"
    "A key in _ARG_ORDER sets that attribute (\"details\" extends or appends\n"
    "to details, \"extra\" replaces extra); every other key is merged into\n"
    "extra with recursive_update via update_extra(). Raises AttributeError\n"
    "when data has no items() or a key names a read-only attribute\n"
    "(fullid, a campaign's result). Returns None.";
// The default shown for list_extend is only text to CPython, which does not compare it with the
// implementation. If the default changes in the code, it has to be changed here by hand.
inline constexpr const char kUpdateExtra[] =
    "update_extra($self, /, data, list_extend=True)\n--\n\n"
    "Merge data into extra with the framework's recursive_update; lists\n"
    "are extended when list_extend is true. Returns None.";
inline constexpr const char kAddDetail[] =
    "add_detail($self, /, detail)\n--\n\n"
    "Append one entry to details. Returns None.";
// Example of the chain: a Failed step inside a Passed section makes that section Failed, and the
// section then rolls up in turn. The chain ends below the Task, which counts its sections itself,
// so a result is not applied there twice.
inline constexpr const char kRollUp[] =
    "roll_up($self, /)\n--\n\n"
    "Carry this node's result and health into its parent.\n"
    "\n"
    "Nothing happens under a Task or the Campaign (they count their\n"
    "children themselves); otherwise the parent's result becomes the worse\n"
    "of the two and the parent rolls up in turn. Returns None.";
// Spells out the generic route of encoding::dump_json, which runs when the native writer declines.
// The text is one line because no indent argument is passed to json.dumps. The native writer has
// to match this description as well, since callers cannot tell which route produced the text.
inline constexpr const char kDumpJson[] =
    "dump_json($self, /)\n--\n\n"
    "The node's results document as JSON text (str, one line):\n"
    "json.dumps(ReportHeader(self).as_dict(), cls=JSONDumper), that is\n"
    "{\"version\": VERSION, \"report\": <this node's mapping>}.";
inline constexpr const char kDumpYaml[] =
    "dump_yaml($self, /)\n--\n\n"
    "The node's results document as YAML text (str): yaml.dump() of the\n"
    "same header with YAMLDumper, in block style; nodes keep their key\n"
    "order.";
// Only values equal to None, an empty list or an empty dict are left out, so a count of 0 or a
// False stays in the document. Since values are not copied, changing a list inside the returned
// dict changes the node.
inline constexpr const char kToReportData[] =
    "to_report_data($self, /)\n--\n\n"
    "The node's mapping for the document: a new dict of the _ARG_ORDER\n"
    "attributes, in that order, leaving out values in VALUE_IGNORE. The\n"
    "values are the node's own objects, not copies.";
// The text begins with to_report_data and not with this constant's name, because CPython matches
// it against the Python method name. The extra key depends on False itself: a section not yet
// stopped has result_rollup None and gets no "ignore".
inline constexpr const char kSectionToReportData[] =
    "to_report_data($self, /)\n--\n\n"
    "As ReportObjectBase.to_report_data(), plus \"ignore\": True at the end\n"
    "when result_rollup is False.";
// Differs from to_report_data() in dropping nothing, so the set of keys does not depend on which
// values happen to be empty.
inline constexpr const char kToDict[] =
    "to_dict($self, /)\n--\n\n"
    "Every _ARG_ORDER attribute in order, empty and None values included,\n"
    "then seq_num (and logfile where the node has one): a new dict.";
// $type instead of $self marks a class method: the class is bound already, and callers pass just
// dumper and data, the shape PyYAML expects of a representer.
inline constexpr const char kToYaml[] =
    "to_yaml($type, /, dumper, data)\n--\n\n"
    "YAML representer of report nodes: the mapping node that\n"
    "dumper.represent_mapping(YAML_MAP, data.to_report_data()) builds.";
inline constexpr const char kGetState[] =
    "__getstate__($self, /)\n--\n\n"
    "The node's attributes, for copy and pickle.";
// The trailing slash makes state positional-only, which is how copy and pickle pass it.
inline constexpr const char kSetState[] =
    "__setstate__($self, state, /)\n--\n\n"
    "Restore the attributes __getstate__() returned.";

// --- subclass methods -----------------------------------------------------------

inline constexpr const char kCampaignStop[] =
    "stop($self, /, **kwargs)\n--\n\n"
    "Stop the job: ReportObjectBase.stop() with the other keywords, then\n"
    "totaltasks = num_tasks and, for a positive count, the run's weight in\n"
    "extra. Keywords: num_tasks (the number of tasks the job planned),\n"
    "result_rollup, and attribute or extra data. Returns None.\n"
    "\n"
    "    campaign.stop(num_tasks=len(scripts))";
// "Rebuild" is meant literally: the counters are made anew from tasks, so calling roll_up() twice
// does not count a task twice.
inline constexpr const char kCampaignRollUp[] =
    "roll_up($self, /)\n--\n\n"
    "Rebuild summary, pluginsummary and health_summary from tasks and\n"
    "combine the tasks' health into health_result. Returns None.";
// parent is filled in by the method, so callers should not pass it; the remaining keywords go to
// the Task constructor.
inline constexpr const char kCampaignAddTask[] =
    "add_task($self, /, **kwargs)\n--\n\n"
    "Task(parent=self, **kwargs), appended to tasks and returned.\n"
    "id and seq_num are required.\n"
    "\n"
    "    task = campaign.add_task(id=\"script1\", seq_num=1)";
// Job-level plugins share the tasks list with the scripts, so code that walks tasks has to expect
// both kinds of node.
inline constexpr const char kCampaignAddPlugin[] =
    "add_plugin($self, /, **kwargs)\n--\n\n"
    "Plugin(parent=self, **kwargs), appended to tasks and returned.";
// The cut comes last, so the full path is still in place while the base stop() and its roll-up
// run. Example: "/logs/script1.log" ends up as "script1.log".
inline constexpr const char kTaskStop[] =
    "stop($self, /, **kwargs)\n--\n\n"
    "ReportObjectBase.stop() with all keywords (which rolls up through\n"
    "roll_up()), then logfile cut down to its base name. Returns None.";
inline constexpr const char kTaskRollUp[] =
    "roll_up($self, /)\n--\n\n"
    "Rebuild summary, pluginsummary and health_summary from sections and\n"
    "combine their health into health_result. Returns None.";
inline constexpr const char kTaskAddSection[] =
    "add_section($self, /, **kwargs)\n--\n\n"
    "Section(parent=self, **kwargs), appended to sections and returned.\n"
    "\n"
    "    setup = task.add_section(id=\"common_setup\", seq_num=1)";
inline constexpr const char kAddPluginHere[] =
    "add_plugin($self, /, **kwargs)\n--\n\n"
    "Plugin(parent=self, **kwargs), appended to sections and returned.";
inline constexpr const char kAddSectionHere[] =
    "add_section($self, /, **kwargs)\n--\n\n"
    "Section(parent=self, **kwargs), appended to sections and returned.";
// begin is the offset that stop() later subtracts. An unreadable file gives 0 here, whereas the
// size uses -1 for the same condition.
inline constexpr const char kLoggedStart[] =
    "start($self, /, **kwargs)\n--\n\n"
    "ReportObjectBase.start(), then logs: the base name of the logfile\n"
    "keyword and the file's size in bytes now (begin; 0 when unreadable).\n"
    "\n"
    "    section.start(logfile=\"/logs/script1.log\")";
// Example: a log of 1200 bytes at start() and 1500 at stop() gives a size of 300. The -1 keeps an
// unreadable log apart from a plugin that wrote nothing, which gives 0.
inline constexpr const char kPluginStop[] =
    "stop($self, /, **kwargs)\n--\n\n"
    "Stop the plugin: without a result keyword its result is computed from\n"
    "its sections (Passed when there are none); the bytes written to the\n"
    "log since start() go into logs[\"size\"] (-1 when unreadable).\n"
    "Returns None.";
inline constexpr const char kPluginRollUp[] =
    "roll_up($self, /)\n--\n\n"
    "Count the sections' results into summary and combine their health.\n"
    "A plugin's result reaches its task or campaign only through their own\n"
    "roll-ups. Returns None.";
// Both effects are documented together because a section's stop() changes its parent as well as
// itself, unless result_rollup is false.
inline constexpr const char kSectionStop[] =
    "stop($self, /, **kwargs)\n--\n\n"
    "ReportObjectBase.stop() (so the result rolls up into an enclosing\n"
    "section or plugin), and logs[\"size\"]: the bytes written to the log\n"
    "since start() (-1 when unreadable). Keywords: result, result_rollup,\n"
    "and attribute or extra data. Returns None.";

// --- attributes -------------------------------------------------------------------

struct AttributeDoc {
    // Python attribute name, matched exactly and with case by attribute().
    const char *name;
    const char *doc;
};

// One table serves all node classes, so an attribute that several of them have, such as result or
// logs, gets a single wording that must hold for each. Names are unique and row order does not
// affect the lookup. With the module docstring's example, the section's idlist is job, script,
// setup and its fullid is job.script.setup.
inline constexpr AttributeDoc kAttributes[] = {
    {"type", "The kind of node written to the document (the class name unless given)."},
    {"id", "The node's identifier."},
    {"seq_num", "The sequence number its creator gave."},
    {"_parent", "The parent node (not owned); None at the root."},
    {"name", "Display name; the id until an update replaces it."},
    {"starttime", "Set by start(): what get_time() returned."},
    {"stoptime", "Set by stop(): what get_time() returned."},
    {"runtime", "Set by stop(): seconds from start to stop."},
    {"result_rollup", "Set by stop(): its result_rollup keyword, True when not given."},
    {"details", "Detail entries: add_detail() and update(details=...)."},
    {"extra", "Free-form data merged in by update() and update_extra()."},
    {"fullid", "The dotted path of ids from the top (read-only); the id itself at the top."},
    {"idlist", "The list of ids from the top down to this node (a new list on each read)."},
    {"summary", "ResultCounter of the children's results."},
    {"pluginsummary", "ResultCounter of the plugin children's results."},
    {"health_result", "The combined health result (TestResult), or None."},
    {"health_summary", "ResultCounter of health results."},
    {"totaltasks", "Set by stop(num_tasks=...): the number of tasks planned."},
    {"tasks", "The campaign's Task and Plugin children, in order."},
    {"testscripts", "The tasks list itself (read-only)."},
    {"result", "The node's result (TestResult), or None."},
    {"sections", "The node's Section (and, under a task or plugin, Plugin) children."},
    {"logfile", "The log file the node writes to (a task keeps its base name after stop)."},
    {"logs", "Where the node's output lies in its log file: file, begin, size."},
    {"_result", "Storage of a task's result property."},
};

inline constexpr const char kNodeDict[] =
    "A live mapping of all the node's attributes, known and extra, as vars(node)\n"
    "gives it: reading, writing, deleting and iterating act on the node.";

// The docstring of a node attribute, or nullptr for a name without one.
inline const char *attribute(const char *name) {
    // A linear scan over a couple of dozen rows. name must be a valid C string, because strcmp
    // does not accept a null pointer.
    for (const AttributeDoc &a : kAttributes)
        if (std::strcmp(a.name, name) == 0)
            return a.doc;
    // Names outside the table get this general sentence, so extra attributes set by update() still
    // have a docstring.
    return "An attribute set by update() or by the framework's reporter; written to the document.";
}

// --- encoders -------------------------------------------------------------------

inline constexpr const char kJsonDefault[] =
    "default(self, obj)\n--\n\n"
    "What the JSON encoder writes for obj: a node's to_report_data(), a\n"
    "result's or counter's mapping, the text of a date-time or exception.\n"
    "Anything else raises json.JSONEncoder's TypeError.";
// self is written without $ because the method is a C function wrapped in an instance method and
// receives self as its first ordinary argument. indentless stays in the signature because PyYAML's
// emitter passes it by keyword, but its value is ignored. As a result, list items under a key are
// indented below that key instead of level with it.
inline constexpr const char kYamlIncreaseIndent[] =
    "increase_indent(self, flow=False, indentless=False)\n--\n\n"
    "SafeDumper.increase_indent() with indentless forced false, so every\n"
    "nested level is indented.";
// A list that two nodes share is therefore written out in full at both places.
inline constexpr const char kYamlIgnoreAliases[] =
    "ignore_aliases(self, data)\n--\n\n"
    "Always True: the document repeats a value instead of using anchors.";
inline constexpr const char kStrRepresenter[] =
    "str_representer(dumper, data)\n--\n\n"
    "A YAML string scalar (YAML_STR); a text of several lines in block style.";
// With FLOAT_PRECISION at 2, 3.14159 is written as 3.14.
inline constexpr const char kFloatRepresenter[] =
    "float_representer(dumper, data)\n--\n\n"
    "A YAML float scalar (YAML_FLT) rounded to FLOAT_PRECISION digits.";
// For example, the class int is written as the string <class 'int'>.
inline constexpr const char kTypeRepresenter[] =
    "type_representer(dumper, data)\n--\n\n"
    "A class, written as a string scalar of its repr().";
inline constexpr const char kUnknownRepresenter[] =
    "unknown_representer(dumper, data)\n--\n\n"
    "Fallback for any other object: a mapping of its exact type and its\n"
    "repr() (keys \"type\" and \"repr\").";
// Example: counts passed=3, failed=1 are written as passed, failed, total, success_rate. If the
// counter already holds a total key in first place, the computed total is written there and just
// success_rate is appended.
inline constexpr const char kCounterRepresenter[] =
    "ResultCounter_representer(dumper, data)\n--\n\n"
    "A result counter, written as the mapping of its counts in their order\n"
    "(data.items()) with its computed total and success_rate: each takes\n"
    "the place of an item a dict would hold under that key, or else is\n"
    "appended, total first. Each key appears once, as in the JSON text.";
inline constexpr const char kResultRepresenter[] =
    "TestResult_representer(dumper, data)\n--\n\n"
    "A result value, written as its mapping (value, reason, data).";
// PyYAML looks up representers by exact type first, so dict's own entry does not cover this
// subclass.
inline constexpr const char kAttrDictRepresenter[] =
    "AttrDict_representer(dumper, data)\n--\n\n"
    "An AttrDict, written as a plain YAML mapping.";

}  // namespace kivra::campaign::docs
