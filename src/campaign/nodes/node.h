// Object layout of the report nodes, shared by the node types and the native
// document writers.
#pragma once

#include <Python.h>

#include <cstdint>

#include "common/guard.h"

namespace kivra::campaign {

// Attribute slots. The first kBaseSlots are common to every node; each node
// class appends its own. A null slot is an attribute that does not exist yet
// (reading it raises AttributeError, as for an unset Python attribute).
enum BaseSlot : int {
    kType,
    kId,
    kSeqNum,
    kParent,
    kName,
    kStarttime,
    kStoptime,
    kRuntime,
    kResultRollup,
    kDetails,
    kExtra,
    kBaseSlots
};

enum CampaignSlot : int {
    kCSummary = kBaseSlots,
    kCPluginsummary,
    kCHealthResult,
    kCHealthSummary,
    kCTotaltasks,
    kCTasks,
    kCJobType,
    kCSuiteName,
    kCCli,
    kCJobfile,
    kCJobfileHash,
    kCXref,
    kCKivrapath,
    kCKivraversion,
    kCHost,
    kCSubmitter,
    kCUser,
    kCArchivefile,
    kCSourceId,
    kCampaignSlots
};

enum TaskSlot : int {
    kTLogfile = kBaseSlots,
    kTSummary,
    kTPluginsummary,
    kTHealthResult,
    kTHealthSummary,
    kTSections,
    kTResult,  // `_result`: an explicitly reported result
    kTScriptType,
    kTDescription,
    kTTestscript,
    kTTestscriptHash,
    kTDatafile,
    kTDatafileHash,
    kTXref,
    kTParameters,
    kTaskSlots
};

enum PluginSlot : int {
    kPSections = kBaseSlots,
    kPResult,
    kPSummary,
    kPHealthResult,
    kPHealthSummary,
    kPLogs,
    kPLogfile,
    kPDescription,
    kPluginSlots
};

enum SectionSlot : int {
    kSResult = kBaseSlots,
    kSHealthResult,
    kSHealthSummary,
    kSSections,
    kSLogfile,
    kSLogs,
    kSVeskUid,
    kSTestcaseType,
    kSTestcaseSignature,
    kSDataHash,
    kSDescription,
    kSXref,
    kSParameters,
    kSectionSlots
};

enum class NodeKind : unsigned char { Base, Campaign, Task, Plugin, Section };

class EventSink;  // events.h

struct NodeObject {
    PyObject_HEAD PyObject *dict;  // attributes without a slot
    PyObject *weakreflist;
    Py_ssize_t nslots;  // fixed by the native class the object's type derives from
    NodeKind kind;
    // For the listener: set when an attribute was assigned from outside the
    // node's own operations, and how many of those operations are running.
    unsigned char touched;
    uint16_t in_op;
    // Bit i: slot i holds an empty list that is not made yet (a node starts
    // with empty lists that most nodes never fill; see layout.h).
    uint32_t pending;
    // The tree's listener (events.h), null when nothing listens, and the
    // node's number for it.
    EventSink *listener;
    uint64_t listener_id;
    PyObject *slots[1];  // nslots entries
};

// An attribute of o is being assigned by its caller (not by one of o's own
// operations): a listener must not take o's state to be what its
// operations made.
inline void note_outside_write(NodeObject *o) {
    if (o->listener && !o->in_op)
        o->touched = 1;
}

// Receives one entry of a node's mapping; returns 0, or -1 with an exception set.
using ReportSink = int (*)(void *ctx, PyObject *key, PyObject *value);

// The moments at which Python code may have run so far, as the guards count
// them (guard::python_may_have_run()): a caller that compares it before and
// after a call knows whether any code may have run meanwhile. The one way the
// nodes and the writers tell.
inline unsigned long long code_epoch() {
    return guard::detail::epoch;
}

// Hands the entries of node.to_report_data() to sink, in order, without
// building the dictionary, for a node whose to_report_data is certain to be
// the native one (exact native class, unmodified, not shadowed on the
// instance). Done when all are handed over, declined when it does not apply
// (sink was not called), error with an exception set (after some entries,
// maybe).
// code_epoch() moves when a call that may have run Python code was made by
// the reader; a sink that may run code marks that itself. It stays as it was
// when none was: nothing could then have changed what a caller checked
// before.
guard::Outcome report_items(PyObject *node, ReportSink sink, void *ctx);

// The native class an object's type derives from (walks tp_base).
NodeKind native_kind(PyTypeObject *tp, Py_ssize_t *nslots);

// Node types and ReportHeader; each returns 0 or -1 with an exception set.
int init_report_header(PyObject *module);
int init_nodes(PyObject *module);

}  // namespace kivra::campaign
