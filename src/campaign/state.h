// Shared declarations of the campaign module: interned names, the module
// namespace, and the entry points that tie the node types and the encoders
// together during module initialisation.
#pragma once

#include <Python.h>

namespace kivra::campaign {

// Every attribute name, key and global this module uses, interned once at
// import. X(member, "text").
#define KIVRA_CAMPAIGN_NAMES(X)                                                \
    X(_ARG_ORDER, "_ARG_ORDER")                                                \
    X(_parent, "_parent")                                                      \
    X(_result, "_result")                                                      \
    X(type, "type")                                                            \
    X(id, "id")                                                                \
    X(seq_num, "seq_num")                                                      \
    X(parent, "parent")                                                        \
    X(name, "name")                                                            \
    X(fullid, "fullid")                                                        \
    X(idlist, "idlist")                                                        \
    X(starttime, "starttime")                                                  \
    X(stoptime, "stoptime")                                                    \
    X(runtime, "runtime")                                                      \
    X(result_rollup, "result_rollup")                                          \
    X(details, "details")                                                      \
    X(extra, "extra")                                                          \
    X(result, "result")                                                        \
    X(health_result, "health_result")                                          \
    X(health_summary, "health_summary")                                        \
    X(summary, "summary")                                                      \
    X(pluginsummary, "pluginsummary")                                          \
    X(totaltasks, "totaltasks")                                                \
    X(tasks, "tasks")                                                          \
    X(sections, "sections")                                                    \
    X(logfile, "logfile")                                                      \
    X(logs, "logs")                                                            \
    X(num_tasks, "num_tasks")                                                  \
    X(list_extend, "list_extend")                                              \
    X(data, "data")                                                            \
    X(detail, "detail")                                                        \
    X(items, "items")                                                          \
    X(update, "update")                                                        \
    X(update_extra, "update_extra")                                            \
    X(roll_up, "roll_up")                                                      \
    X(to_report_data, "to_report_data")                                        \
    X(clone, "clone")                                                          \
    X(from_str, "from_str")                                                    \
    X(total_seconds, "total_seconds")                                          \
    X(weight, "weight")                                                        \
    X(health, "health")                                                        \
    X(file, "file")                                                            \
    X(begin, "begin")                                                          \
    X(size, "size")                                                            \
    X(ignore, "ignore")                                                        \
    X(path, "path")                                                            \
    X(basename, "basename")                                                    \
    X(getsize, "getsize")                                                      \
    X(lower, "lower")                                                          \
    X(standalone, "standalone")                                                \
    X(version, "version")                                                      \
    X(report, "report")                                                        \
    X(as_dict, "as_dict")                                                      \
    X(passed, "passed")                                                        \
    X(passx, "passx")                                                          \
    X(failed, "failed")                                                        \
    X(errored, "errored")                                                      \
    X(aborted, "aborted")                                                      \
    X(blocked, "blocked")                                                      \
    X(skipped, "skipped")                                                      \
    X(total, "total")                                                          \
    X(success_rate, "success_rate")                                            \
    X(append, "append")                                                        \
    X(extend, "extend")                                                        \
    X(dunder_name, "__name__")                                                 \
    X(dot, ".")                                                                \
    X(g_get_time, "get_time")                                                  \
    X(g_recursive_update, "recursive_update")                                  \
    X(g_ResultCounter, "ResultCounter")                                        \
    X(g_TestResult, "TestResult")                                              \
    X(g_Passed, "Passed")                                                      \
    X(g_Skipped, "Skipped")                                                    \
    X(g_AttrDict, "AttrDict")                                                  \
    X(g_os, "os")                                                              \
    X(g_json, "json")                                                          \
    X(g_yaml, "yaml")                                                          \
    X(g_datetime, "datetime")                                                  \
    X(g_VERSION, "VERSION")                                                    \
    X(g_VALUE_IGNORE, "VALUE_IGNORE")                                          \
    X(g_FLOAT_PRECISION, "FLOAT_PRECISION")                                    \
    X(g_YAML_MAP, "YAML_MAP")                                                  \
    X(g_YAML_STR, "YAML_STR")                                                  \
    X(g_YAML_FLT, "YAML_FLT")                                                  \
    X(g_JSONDumper, "JSONDumper")                                              \
    X(g_YAMLDumper, "YAMLDumper")                                              \
    X(g_ReportHeader, "ReportHeader")                                          \
    X(g_ReportObjectBase, "ReportObjectBase")                                  \
    X(g_Campaign, "Campaign")                                                  \
    X(g_Task, "Task")                                                          \
    X(g_Plugin, "Plugin")                                                      \
    X(g_Section, "Section")

struct Names {
#define KIVRA_DECLARE_NAME(member, text) PyObject *member;
    KIVRA_CAMPAIGN_NAMES(KIVRA_DECLARE_NAME)
#undef KIVRA_DECLARE_NAME
};

// Interned once at import; the module lives for the whole process (it can be
// loaded into one interpreter only), so these are never released.
extern Names names;

// The module's namespace (a strong reference kept for the process lifetime).
extern PyObject *module_dict;

// Reads a global of the module namespace at the time of use, as Python code
// reading a module global would. Returns a borrowed reference, or nullptr with
// NameError set.
PyObject *module_global(PyObject *name);

// The native node types (strong references, set during initialisation).
extern PyTypeObject *ReportObjectBase_Type;
extern PyTypeObject *Campaign_Type;
extern PyTypeObject *Task_Type;
extern PyTypeObject *Plugin_Type;
extern PyTypeObject *Section_Type;
extern PyTypeObject *ReportHeader_Type;

// Node types and ReportHeader; each returns 0 or -1 with an exception set.
int init_report_header(PyObject *module);
int init_nodes(PyObject *module);

namespace encoding {
// Creates JSONDumper and YAMLDumper and binds them in the module. Called right
// after the module constants are bound. Returns 0, or -1 with an exception set.
int create_dumpers(PyObject *module);

// Binds the seven representer functions in the module and registers the
// eleven representers on YAMLDumper. Called last. Returns 0 or -1.
int register_representers(PyObject *module);

// The document writers and the YAML hook of every node. New reference or
// nullptr with an exception set.
PyObject *dump_json(PyObject *node);
PyObject *dump_yaml(PyObject *node);
PyObject *to_yaml(PyObject *cls, PyObject *dumper, PyObject *data);
}  // namespace encoding

}  // namespace kivra::campaign

namespace kivra::campaign::fast {
// Native writers of the whole results document. Each returns a new reference
// to the text, or nullptr with no exception set when it declines (an object
// it does not know, a name rebound since import, any error): the caller then
// takes the generic route, which gives the exact result or exception.
PyObject *try_dump_json(PyObject *node);
PyObject *try_dump_yaml(PyObject *node);
}  // namespace kivra::campaign::fast
