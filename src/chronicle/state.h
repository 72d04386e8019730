// The chronicle module's state: one State holds the interned names, the
// constants made at the module's start, the module's namespace, the facts
// the fast paths record at import and their route counters, and the nanobind
// functions behind the signed ones. Filled once by the module's start
// (module.cpp) and kept for the process's life; the module's m_traverse and
// m_clear report and let go of its references.
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "common/capi.h"
#include "common/guard.h"
#include "common/module_def.h"
#include "common/outcome.h"

namespace kivra::chronicle {

// Every attribute name, keyword, key, module global and text this module
// uses, interned once at its start. X(member, "text").
#define KIVRA_CHRONICLE_NAMES(X)                            \
    X(dossil, "dossil")                                     \
    X(logsdir, "logsdir")                                   \
    X(_campaign, "_campaign")                               \
    X(campaign, "campaign")                                 \
    X(starttime, "starttime")                               \
    X(stoptime, "stoptime")                                 \
    X(runtime, "runtime")                                   \
    X(replace, "replace")                                   \
    X(microsecond, "microsecond")                           \
    X(runinfo, "runinfo")                                   \
    X(set_args, "set_args")                                 \
    X(diag, "diag")                                         \
    X(details, "details")                                   \
    X(initinfo, "initinfo")                                 \
    X(jobid, "jobid")                                       \
    X(id, "id")                                             \
    X(name, "name")                                         \
    X(archivefile, "archivefile")                           \
    X(extra, "extra")                                       \
    X(testbed, "testbed")                                   \
    X(release, "release")                                   \
    X(image, "image")                                       \
    X(submitter, "submitter")                               \
    X(user, "user")                                         \
    X(host, "host")                                         \
    X(hosts, "hosts")                                       \
    X(append, "append")                                     \
    X(cli, "cli")                                           \
    X(params, "params")                                     \
    X(kivrapath, "kivrapath")                               \
    X(kivraversion, "kivraversion")                         \
    X(qel, "qel")                                           \
    X(path, "path")                                         \
    X(version, "version")                                   \
    X(summary, "summary")                                   \
    X(update, "update")                                     \
    X(vesk, "vesk")                                         \
    X(dnsname, "dnsname")                                   \
    X(attributes, "attributes")                             \
    X(status, "status")                                     \
    X(cmd, "cmd")                                           \
    X(error, "error")                                       \
    X(post, "post")                                         \
    X(jobexecution, "jobexecution")                         \
    X(tasks, "tasks")                                       \
    X(logfile, "logfile")                                   \
    X(add_testscript, "add_testscript")                     \
    X(_handle_campaign, "_handle_campaign")                 \
    X(_handle_jobexecution, "_handle_jobexecution")         \
    X(_handle_testscript, "_handle_testscript")             \
    X(_handle_commonsection, "_handle_commonsection")       \
    X(_handle_testcase, "_handle_testcase")                 \
    X(_handle_subsection, "_handle_subsection")             \
    X(_handle_testsection, "_handle_testsection")           \
    X(_handle_step, "_handle_step")                         \
    X(parameters, "parameters")                             \
    X(pargs, "pargs")                                       \
    X(description, "description")                           \
    X(filepath, "filepath")                                 \
    X(testscript, "testscript")                             \
    X(script, "script")                                     \
    X(sections, "sections")                                 \
    X(type, "type")                                         \
    X(add_testsection, "add_testsection")                   \
    X(sectionid, "sectionid")                               \
    X(tcid, "tcid")                                         \
    X(logfilepath, "logfilepath")                           \
    X(logs, "logs")                                         \
    X(file, "file")                                         \
    X(add_testcase, "add_testcase")                         \
    X(xref, "xref")                                         \
    X(line, "line")                                         \
    X(begin, "begin")                                       \
    X(size, "size")                                         \
    X(attrs, "attrs")                                       \
    X(result, "result")                                     \
    X(value, "value")                                       \
    X(idtypevalue, "idtypevalue")                           \
    X(swversion, "swversion")                               \
    X(hwversion, "hwversion")                               \
    X(fwversion, "fwversion")                               \
    X(tstversion, "tstversion")                             \
    X(add_commonsubsection, "add_commonsubsection")         \
    X(add_teststep, "add_teststep")                         \
    X(index, "index")                                       \
    X(continue_, "continue_")                               \
    X(copy, "copy")                                         \
    X(pop, "pop")                                           \
    X(get, "get")                                           \
    X(endswith, "endswith")                                 \
    X(generate_dom, "generate_dom")                         \
    X(tostring, "tostring")                                 \
    X(encoding, "encoding")                                 \
    X(parseString, "parseString")                           \
    X(toprettyxml, "toprettyxml")                           \
    X(indent, "indent")                                     \
    X(write, "write")                                       \
    X(Element, "Element")                                   \
    X(SubElement, "SubElement")                             \
    X(text, "text")                                         \
    X(generate_resultsonly_dom, "generate_resultsonly_dom") \
    X(generate_simple_elt_dom, "generate_simple_elt_dom")   \
    X(group, "group")                                       \
    X(format, "format")                                     \
    X(encode, "encode")                                     \
    X(decode, "decode")                                     \
    X(sub, "sub")                                           \
    X(items, "items")                                       \
    X(basename, "basename")                                 \
    X(dirname, "dirname")                                   \
    X(ET, "ET")                                             \
    X(minidom, "minidom")                                   \
    X(os, "os")                                             \
    X(re, "re")                                             \
    X(cfg, "cfg")                                           \
    X(Passed, "Passed")                                     \
    X(compile, "compile")                                   \
    X(escape, "escape")                                     \
    X(escape_data, "escape_data")                           \
    X(Dossil, "Dossil")                                     \
    X(Campaign, "Campaign")                                 \
    X(TestScript, "TestScript")                             \
    X(ESCAPE_SEQUENCE, "ESCAPE_SEQUENCE")                   \
    X(_escape_repl, "_escape_repl")                         \
    X(open, "open")                                         \
    X(ord, "ord")                                           \
    X(tag, "tag")                                           \
    X(tail, "tail")                                         \
    X(CommonSetup, "CommonSetup")                           \
    X(CommonCleanup, "CommonCleanup")                       \
    X(commonSetup, "commonSetup")                           \
    X(commonCleanup, "commonCleanup")                       \
    X(none_text, "None")                                    \
    X(processor, "Processor")                               \
    X(utf_8, "utf-8")                                       \
    X(two_spaces, "  ")                                     \
    X(mode_w, "w")                                          \
    X(mode_wb, "wb")                                        \
    X(details_file, "/ResultsDetails.xml")                  \
    X(rough_file, "/xml_rough_string")                      \
    X(summary_file, "/ResultsSummary.xml")                  \
    X(jobSummary, "jobSummary")                             \
    X(archiveFilename, "archiveFilename")                   \
    X(qelTreePath, "qelTreePath")                           \
    X(jobName, "jobName")                                   \
    X(debugProfile, "debugProfile")                         \
    X(zero_text, "0")                                       \
    X(empty, "")                                            \
    X(space, " ")                                           \
    X(backslashreplace, "backslashreplace")                 \
    X(repl_format, "\\x{:>02x}")                            \
    X(entry, "entry")                                       \
    X(item, "item")                                         \
    X(count, "count")                                       \
    X(args, "args")                                         \
    X(key, "key")                                           \
    X(counts, "counts")                                     \
    X(diags, "diags")                                       \
    X(isset, "isset")                                       \
    X(_TAG, "_TAG")                                         \
    X(_ATTRS, "_ATTRS")                                     \
    X(_FIELDS, "_FIELDS")                                   \
    X(_renderers, "_renderers")                             \
    X(_renderer, "_renderer")                               \
    X(_make_renderer, "_make_renderer")                     \
    X(_NO_ATTRIBUTES, "_NO_ATTRIBUTES")                     \
    X(_make, "_make")                                       \
    X(_append, "_append")                                   \
    X(_field, "_field")                                     \
    X(_value, "_value")                                     \
    X(_r, "_r")                                             \
    X(_runinfo, "_runinfo")                                 \
    X(_Record, "_Record")                                   \
    X(Summary, "Summary")                                   \
    X(RunInfo, "RunInfo")                                   \
    X(Vesk, "Vesk")                                         \
    X(Hosts, "Hosts")                                       \
    X(datetime, "datetime")                                 \
    X(timedelta, "timedelta")                               \
    X(timezone, "timezone")                                 \
    X(tzinfo, "tzinfo")                                     \
    X(b_str, "str")                                         \
    X(ResultsDetails, "ResultsDetails")                     \
    X(dunder, "__")                                         \
    X(dunder_setattr, "__setattr__")                        \
    X(_search, "_search")                                   \
    X(_set, "_set")                                         \
    X(_RAW, "_RAW")

struct Names {
    KIVRA_CHRONICLE_NAMES(KIVRA_NAME_MEMBER)
};

// Objects made once at the start from the names above and kept, like them,
// for the process's life: numbers and the keyword-name tuples of the calls
// the module makes. They hold nothing but names and numbers, so no traverse
// needs them.
struct Constants {
    PyObject *minus_one, *zero;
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

    int traverse(visitproc visit, void *arg) const;
    void clear();
};

// One builder record class as the record writer reads it (xml_records.cpp).
struct RecordClass {
    enum Role : unsigned char { kRecord, kSummary, kRunInfo, kVesk, kHosts };
    PyTypeObject *type = nullptr;  // strong
    Role role = kRecord;
    PyObject *tag = nullptr;                          // its _TAG (strong)
    PyObject *attrs = nullptr, *fields = nullptr;     // its _ATTRS and _FIELDS tuples (strong)
    std::vector<Py_ssize_t> attr_slots, field_slots;  // offsets of the slots they name
    PyObject *code = nullptr;  // the code of the renderer the builder makes for it (strong)
};

// What the record writer knows of the builder, recorded at import.
struct RecordFacts {
    bool enabled = false;
    // The builder's modules (records, dom, elements, xmltext, dossil_top):
    // every global, class and function of theirs still as recorded.
    guard::GuardSet guards;
    PyTypeObject *dossil_type = nullptr;  // strong
    Py_ssize_t dossil_campaign = -1;      // slot offset of Dossil.campaign
    std::vector<RecordClass> classes;
    // Slots of the records the renderers read by name.
    Py_ssize_t summary_counts = -1, runinfo_diags = -1, runinfo_args = -1, vesk_dnsname = -1,
               vesk_attributes = -1, vesk_post = -1, vesk_isset = -1, hosts_hosts = -1;
    // dom's cache of renderers, the function that fills it and the attributes
    // every element without any starts from (all strong).
    PyObject *renderers = nullptr, *renderer_fn = nullptr, *no_attributes = nullptr;
    // The names a generated renderer's namespace binds and dom's objects
    // under them (tuples, strong).
    PyObject *namespace_names = nullptr, *namespace_values = nullptr;
    PyObject *datetime_type = nullptr, *timedelta_type = nullptr, *timezone_type = nullptr;
    PyObject *open_fn = nullptr;  // the builtin open (strong)
    // Whether xmltext's text() substitutes as the writer does (xml_records.cpp).
    bool substitutes = false;
    // The handlers' assignments to record fields (set_field, handlers.cpp):
    // per class of classes (same order), the class as recorded; the records'
    // __setattr__ unchanged, and the module globals it reads on the way of
    // text, None or a time (_search, _set, _RAW) still bound as recorded.
    bool fields = false;
    std::deque<guard::ClassGuard> field_classes;
    guard::FunctionGuard setattr_fn;
    guard::BindingGuard search_binding, set_binding, raw_binding;

    int traverse(visitproc visit, void *arg) const;
    void clear();
};

// The namespace and the signed functions' targets are ModuleState's.
struct State : ModuleState {
    Names names{};
    Constants consts{};
    // escape() is native while ESCAPE_SEQUENCE and _escape_repl are the objects
    // bound at import; escape and escape_data call themselves directly while
    // the module's names are bound to them.
    guard::GuardSet escape_guards;
    guard::BindingGuard escape_fn, escape_data_fn;
    XmlFacts xml;
    RecordFacts records;
    guard::Routes escape_route{"escape"}, xml_route{"xml"}, records_route{"records"},
        fields_route{"fields"};
    // Every route counter of the module, read by __routes__().
    guard::RouteList routes;

    // The module's m_traverse and m_clear. After clear() the fast paths
    // decline and what needs the namespace raises RuntimeError.
    int traverse(visitproc visit, void *arg) const;
    void clear();
};

// The module lives for the whole process: its state is a static object, whose
// references are let go of only by the module's m_clear, never by a
// destructor.
extern State state;

}  // namespace kivra::chronicle
