// The journal writer: the listener (events.h) a root campaign gets when
// KIVRA_REPORTER_JOURNAL names a file, writing the records journal.h lists
// into the file file.h keeps.
//
// Records carry only what is new. A node's own operations are replayed by a
// reader from what they were given (start, update, add_detail, stop), the
// times and log sizes they measured and nothing else: every derived field
// (paths, run times, roll-ups, summaries) the reader's nodes compute by the
// same rules. That holds only while the node is what its operations made:
// a node whose attributes were assigned from outside, whose mutable values
// (extra, logs, any list or dict it holds) changed between its operations,
// that is not an exact native node, or that was given a value that is not
// plain data, has its whole state written instead, after each of its
// operations from then on, as does every event of a node that has stopped.
// Before a stop, the sections above it whose roll-ups it runs again are
// checked the same way, so that a reader rolls up from what they hold.
#include "campaign/journal/journal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "campaign/capi.h"
#include "campaign/events.h"
#include "campaign/journal/file.h"
#include "campaign/journal/plain.h"
#include "campaign/json/writer.h"
#include "campaign/nodes/node.h"
#include "campaign/state.h"

namespace kivra::campaign {
namespace {

using journal::append_int;
using journal::append_plain;
using journal::ByteBuffer;
using journal::JournalFile;
using journal::Sync;

// Wall clock in microseconds since the epoch.
long long now_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A warning the caller cannot turn into a failure of the job: when the
// warnings filter makes it an error, that error is reported as unraisable.
void warn(const std::string &message) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0)
        PyErr_WriteUnraisable(nullptr);
}

// "TypeError: message" of the exception being handled (cleared).
std::string describe_error() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = type ? reinterpret_cast<PyTypeObject *>(type)->tp_name : "error";
    if (value) {
        PyObject *s = PyObject_Str(value);
        const char *u = s ? PyUnicode_AsUTF8(s) : nullptr;
        if (u && *u)
            text.append(": ").append(u);
        Py_XDECREF(s);
        if (!u)
            PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

// The exception set is an interruption, which is passed on.
bool interrupted() {
    return !PyErr_ExceptionMatches(PyExc_Exception);
}

// Appends the JSON text of value by the results document's rules: the
// native writer, else json.dumps(value, cls=JSONDumper) as dump_json calls
// it. 1 written; 0 when it cannot be written (why in *why, no exception
// set); -1 on an interruption (set).
int encode(PyObject *value, std::string &out, std::string *why) {
    guard::Outcome fast_text = fast::try_dump_value(value);
    if (fast_text.is_error()) {
        if (interrupted())
            return -1;
        *why = describe_error();
        return 0;
    }
    object text = own(fast_text.release());
    if (!text.is_valid()) {
        PyObject *json = module_global(names.g_json);
        object keep_json = ref(json);
        PyObject *cls = json ? module_global(names.g_JSONDumper) : nullptr;
        object keep_cls = ref(cls);
        object dumps = own(cls ? PyObject_GetAttr(json, names.dumps) : nullptr);
        if (dumps.is_valid()) {
            PyObject *args[] = {nullptr, value, cls};
            object kw = own(PyTuple_Pack(1, names.cls));
            if (kw.is_valid())
                text = own(PyObject_Vectorcall(dumps.ptr(), args + 1,
                                               1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw.ptr()));
        }
        if (!text.is_valid()) {
            if (interrupted())
                return -1;
            *why = describe_error();
            return 0;
        }
        if (!PyUnicode_Check(text.ptr())) {
            *why = "json.dumps returned no text";
            return 0;
        }
    }
    Py_ssize_t n;
    const char *u = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!u) {
        if (interrupted())
            return -1;
        *why = describe_error();
        return 0;
    }
    // A record is one line: a rebound json.dumps that writes line breaks
    // cannot be used.
    if (std::memchr(u, '\n', static_cast<size_t>(n)) ||
        std::memchr(u, '\r', static_cast<size_t>(n))) {
        *why = "the JSON text holds a line break";
        return 0;
    }
    out.append(u, static_cast<size_t>(n));
    return 1;
}

// Appends "key":<value>, or "x":<why> when value cannot be written.
// 0, or -1 on an interruption.
int field(std::string &line, const char *key, PyObject *value, std::string *failed) {
    size_t mark = line.size();
    line.append(",\"").append(key).append("\":");
    std::string why;
    int r = encode(value, line, &why);
    if (r > 0)
        return 0;
    line.resize(mark);
    if (r < 0)
        return -1;
    object text =
        own(PyUnicode_DecodeUTF8(why.data(), static_cast<Py_ssize_t>(why.size()), "replace"));
    std::string quoted;
    if (text.is_valid() && encode(text.ptr(), quoted, &why) > 0) {
        line.append(",\"x\":").append(quoted);
    } else {
        PyErr_Clear();
        line.append(",\"x\":\"unwritable value\"");
    }
    *failed = why;
    return 0;
}

// The header line. Made before the file exists: the version lookup imports
// the package metadata, which takes long enough for a job killed meanwhile to
// leave an empty journal. false on an interruption (set).
bool make_header(std::string &line) {
    line = "{\"journal\":\"kivra-reporter\",\"format\":2,\"module\":";
    // The installed distribution's version, looked up once per process.
    static std::string version;
    if (version.empty()) {
        object meta = own(PyImport_ImportModule("importlib.metadata"));
        object v =
            own(meta.is_valid() ? PyObject_CallMethod(meta.ptr(), "version", "s", "kivra-reporter")
                                : nullptr);
        std::string why, text;
        if (v.is_valid() && encode(v.ptr(), text, &why) > 0) {
            version = text;
        } else {
            if (PyErr_Occurred() && interrupted())
                return false;
            PyErr_Clear();
        }
    }
    line.append(version.empty() ? "null" : version);
    long long t = now_us();
    time_t secs = static_cast<time_t>(t / 1000000);
    tm utc;
    gmtime_r(&secs, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, t % 1000000);
    line.append(",\"started\":\"").append(stamp).append("\",\"pid\":");
    line += std::to_string(getpid());
    line.append(",\"page\":");
    line += std::to_string(journal::kHeaderPage);
    line.push_back('}');
    return true;
}

const char *kind_name(NodeKind k) {
    switch (k) {
        case NodeKind::Campaign:
            return "Campaign";
        case NodeKind::Task:
            return "Task";
        case NodeKind::Plugin:
            return "Plugin";
        case NodeKind::Section:
            return "Section";
        default:
            return "ReportObjectBase";
    }
}

const char *event_name(NodeEvent e) {
    switch (e) {
        case NodeEvent::Started:
            return "start";
        case NodeEvent::Updated:
            return "update";
        case NodeEvent::Detail:
            return "detail";
        case NodeEvent::Stopped:
            return "stop";
        default:
            return "add";
    }
}

inline NodeObject *N(PyObject *o) {
    return reinterpret_cast<NodeObject *>(o);
}

// listener_id of a node made in a journaled tree: its number once its add
// record is written; kPending with the index of its waiting add record
// before; kNone for one that is never journaled (its parent is not).
constexpr uint64_t kPending = uint64_t{1} << 63;
constexpr uint64_t kNone = kPending - 1;

// The slots a node's fingerprint covers: all but its parent, its children
// and what roll-ups compute (results and counters), which its and its
// children's records rebuild.
const std::vector<int> &watched_slots(NodeKind kind) {
    static std::vector<int> by_kind[5];
    std::vector<int> &w = by_kind[static_cast<int>(kind)];
    if (!w.empty())
        return w;
    std::vector<int> skip = {kParent};
    int n = kBaseSlots;
    switch (kind) {
        case NodeKind::Campaign:
            skip.insert(skip.end(),
                        {kCSummary, kCPluginsummary, kCHealthResult, kCHealthSummary, kCTasks});
            n = kCampaignSlots;
            break;
        case NodeKind::Task:
            skip.insert(skip.end(), {kTSummary, kTPluginsummary, kTHealthResult, kTHealthSummary,
                                     kTSections, kTResult});
            n = kTaskSlots;
            break;
        case NodeKind::Plugin:
            skip.insert(skip.end(),
                        {kPSections, kPResult, kPSummary, kPHealthResult, kPHealthSummary});
            n = kPluginSlots;
            break;
        case NodeKind::Section:
            skip.insert(skip.end(), {kSResult, kSHealthResult, kSHealthSummary, kSSections});
            n = kSectionSlots;
            break;
        default:
            break;
    }
    for (int i = 0; i < n; ++i)
        if (std::find(skip.begin(), skip.end(), i) == skip.end())
            w.push_back(i);
    return w;
}

int logs_slot(NodeKind kind) {
    return kind == NodeKind::Section ? kSLogs : kind == NodeKind::Plugin ? kPLogs : -1;
}

// An exact native node whose class is as it was at import: its operations
// are the native ones a reader's nodes replay.
bool pristine(PyObject *node) {
    const int k = static_cast<int>(N(node)->kind);
    return Py_TYPE(node) == state.nodes.types[k] && state.nodes.classes[k].unchanged();
}

class Journal;
std::vector<Journal *> open_journals;  // for the exit handler
// Set while without_journal runs: campaigns made on this thread meanwhile get none.
thread_local bool journal_suppressed = false;

class Journal final : public EventSink {
public:
    Journal(std::unique_ptr<JournalFile> file, std::string path, object results[7])
        : file_(std::move(file)), path_(std::move(path)) {
        for (int i = 0; i < 7; ++i)
            results_[i] = std::move(results[i]);
        open_journals.push_back(this);
    }
    ~Journal() override {
        open_journals.erase(std::remove(open_journals.begin(), open_journals.end(), this),
                            open_journals.end());
        file_->close();
    }
    void finish() { file_->close(); }
    void set_sync(Sync s) { sync_task_ = s == Sync::Task; }

    int added(PyObject *node, PyObject *parent, PyObject *id, PyObject *seq_num,
              PyObject *type) override;
    int attached(PyObject *node) override;
    int before(PyObject *node, NodeEvent event) override;
    int changed(PyObject *node, NodeEvent event, PyObject *arg) override;

private:
    struct NodeInfo {
        uint64_t fp = 0;  // fingerprint after its last recorded operation
        bool stopped = false;
        bool whole = false;  // its whole state is written after each of its operations
    };

    // A forked child's copy never writes: the file is its parent's.
    bool live() const { return file_->is_open() && file_->owned(); }
    bool ours(PyObject *o) const {
        return o && PyObject_TypeCheck(o, ReportObjectBase_Type) && N(o)->listener == this &&
               N(o)->listener_id < info_.size();
    }
    bool waiting(PyObject *o) const {
        return o && PyObject_TypeCheck(o, ReportObjectBase_Type) && N(o)->listener == this &&
               (N(o)->listener_id & kPending);
    }
    int constructor_args(PyObject *id, PyObject *seq_num, PyObject *type, ByteBuffer &out);
    int number(PyObject *node, bool lazily);
    bool fingerprint(PyObject *node, uint64_t *out);
    void refresh(PyObject *node);
    bool still_as_recorded(PyObject *node);
    void begin_record(const char *event, uint64_t number);
    bool add_time(PyObject *value);
    int start_record(PyObject *node, PyObject *kw);
    int stop_record(PyObject *node, PyObject *kw);
    int snapshot(PyObject *node, const char *event);
    bool log_number(PyObject *node, PyObject *key, const char *field);
    void emit();
    void commit_point(bool sync);
    void give_up(const char *what, int err);
    void unwritable(uint64_t node, const std::string &why);

    std::unique_ptr<JournalFile> file_;
    std::string path_;
    object results_[7];     // the framework's results, in the order of kResultNames
    ByteBuffer line_;       // the record being made
    ByteBuffer scratch_;    // a fingerprint's text
    ByteBuffer args_;       // an add record's "a" being made
    std::string last_log_;  // the last log file a start record named
    bool warned_value_ = false;
    bool sync_task_ = false;            // "task": a task's and the campaign's stop are synced
    std::vector<NodeInfo> info_;        // by node number
    std::vector<std::string> waiting_;  // add records' "a" texts by waiting index
    std::vector<size_t> free_waiting_;
    std::vector<PyObject *> chain_;  // number()'s waiting nodes, reused
};

const char *const kResultNames[7] = {"passed",  "passx",   "failed", "errored",
                                     "aborted", "blocked", "skipped"};
const char *const kResultGlobals[7] = {"Passed",  "Passx",   "Failed", "Errored",
                                       "Aborted", "Blocked", "Skipped"};

void Journal::give_up(const char *what, int err) {
    file_->close();
    warn("kivra-reporter journal '" + path_ + "': cannot " + what + ": " + std::strerror(err) +
         "; the job goes on without the journal");
}

void Journal::unwritable(uint64_t node, const std::string &why) {
    if (warned_value_)
        return;
    warned_value_ = true;
    warn("kivra-reporter journal '" + path_ + "': a value of node " + std::to_string(node) +
         " cannot be written as JSON (" + why + "); its record holds the error instead");
}

void Journal::emit() {
    if (!live())
        return;
    line_.append("}\n");
    if (int err = file_->append(line_.data(), line_.size()))
        give_up("write", err);
}

void Journal::commit_point(bool sync) {
    if (!live())
        return;
    if (int err = file_->commit_point(sync))
        give_up(sync ? "sync" : "write", err);
}

void Journal::begin_record(const char *event, uint64_t number) {
    line_.clear();
    line_.append("{\"e\":\"").append(event).append("\",\"n\":");
    append_int(line_, static_cast<long long>(number));
}

// The "a" of an add record: the constructor's id, seq_num and type; 0, or
// -1 on an interruption.
int Journal::constructor_args(PyObject *id, PyObject *seq_num, PyObject *type, ByteBuffer &out) {
    PyObject *values[3] = {id ? id : Py_None, seq_num ? seq_num : Py_None, type ? type : Py_None};
    out.clear();
    out.append("{\"id\":");
    if (append_plain(out, values[0]) &&
        (out.append(",\"seq_num\":"), append_plain(out, values[1])) &&
        (out.append(",\"type\":"), append_plain(out, values[2]))) {
        out.push_back('}');
        return 0;
    }
    // Not plain data: the results document's JSON text of them, as it would show them.
    out.clear();
    static constexpr char kNothing[] = "{}";
    object args = own(PyDict_New());
    if (!args.is_valid() || PyDict_SetItem(args.ptr(), names.id, values[0]) < 0 ||
        PyDict_SetItem(args.ptr(), names.seq_num, values[1]) < 0 ||
        PyDict_SetItem(args.ptr(), names.type, values[2]) < 0)
        return interrupted() ? -1 : (PyErr_Clear(), out.append(kNothing), 0);
    std::string why, text;
    int r = encode(args.ptr(), text, &why);
    if (r < 0)
        return -1;
    if (r == 0) {
        text = kNothing;
        unwritable(info_.size(), why);
    }
    out.append(text);
    return 0;
}

int Journal::added(PyObject *node, PyObject *parent, PyObject *id, PyObject *seq_num,
                   PyObject *type) {
    ByteBuffer &args = args_;
    if (constructor_args(id, seq_num, type, args) < 0)
        return -1;
    if (!parent) {
        // The root: node 0, at once.
        N(node)->listener_id = info_.size();
        info_.emplace_back();
        begin_record("add", N(node)->listener_id);
        line_.append(",\"p\":null,\"k\":\"").append(kind_name(N(node)->kind)).append("\",\"a\":");
        line_.append(args.view());
        emit();
        refresh(node);
        return 0;
    }
    // A child waits for its place in its parent's list (attached), or for
    // its first event.
    size_t slot;
    if (free_waiting_.empty()) {
        slot = waiting_.size();
        waiting_.emplace_back(args.view());
    } else {
        slot = free_waiting_.back();
        free_waiting_.pop_back();
        waiting_[slot].assign(args.data(), args.size());
    }
    N(node)->listener_id = kPending | slot;
    return 0;
}

// Writes the add records of node and of the waiting nodes above it, top
// down. lazily: node was not attached by its parent, so what happened to it
// before is not known.
int Journal::number(PyObject *node, bool lazily) {
    // Each node of the chain holds the next: all stay alive while no code runs.
    chain_.clear();
    PyObject *p = node;
    while (waiting(p) && chain_.size() < 100000) {
        chain_.push_back(p);
        p = N(p)->slots[kParent];
    }
    const bool placed = ours(p);
    for (size_t i = chain_.size(); i-- > 0;) {
        PyObject *n = chain_[i];
        size_t slot = N(n)->listener_id & ~kPending;
        free_waiting_.push_back(slot);
        if (!placed) {
            N(n)->listener_id = kNone;
            waiting_[slot].clear();
            continue;
        }
        uint64_t number = info_.size();
        uint64_t up = N(N(n)->slots[kParent])->listener_id;
        N(n)->listener_id = number;
        info_.emplace_back();
        begin_record("add", number);
        line_.append(",\"p\":");
        append_int(line_, static_cast<long long>(up));
        line_.append(",\"k\":\"").append(kind_name(N(n)->kind)).append("\",\"a\":");
        line_.append(waiting_[slot]);
        waiting_[slot].clear();
        emit();
        if (lazily || N(n)->touched)
            info_[number].whole = true;
        else
            refresh(n);
    }
    return 0;
}

int Journal::attached(PyObject *node) {
    if (waiting(node))
        return number(node, false);
    return 0;
}

bool Journal::fingerprint(PyObject *node, uint64_t *out) {
    NodeObject *o = N(node);
    scratch_.clear();
    for (int i : watched_slots(o->kind)) {
        PyObject *v = o->slots[i];
        // An empty list not made yet reads as the empty list it stands for.
        if (!v) {
            scratch_.push_back(i < 32 && (o->pending >> i) & 1 ? 'e' : '-');
            continue;
        }
        if (journal::immutable_scalar(v))
            continue;
        if (PyList_CheckExact(v) && PyList_GET_SIZE(v) == 0) {
            scratch_.push_back('e');
            continue;
        }
        scratch_.push_back(static_cast<char>('0' + i));
        if (!append_plain(scratch_, v))
            return false;
    }
    *out = journal::hash_text(scratch_);
    return true;
}

// The node's fingerprint as its last recorded operation left it.
void Journal::refresh(PyObject *node) {
    NodeInfo &inf = info_[N(node)->listener_id];
    if (!inf.whole && !fingerprint(node, &inf.fp))
        inf.whole = true;
}

// Whether an open node is still what its records made (false once it is
// not: it then has its whole state written from now on).
bool Journal::still_as_recorded(PyObject *node) {
    NodeInfo &inf = info_[N(node)->listener_id];
    if (inf.whole)
        return false;
    uint64_t fp;
    if (N(node)->touched || !fingerprint(node, &fp) || fp != inf.fp)
        inf.whole = true;
    return !inf.whole;
}

int Journal::before(PyObject *node, NodeEvent event) {
    if (!live() || !ours(node))
        return 0;
    if (!info_[N(node)->listener_id].stopped)
        still_as_recorded(node);
    if (event != NodeEvent::Stopped)
        return 0;
    // A stop's roll-up runs the roll-ups of the sections above it, up to a
    // plugin (which counts its own children) or a task: each of them must be
    // in the journal as it is now, for a reader to roll up the same.
    // Held: a whole state's writing runs Python code, which may let go of
    // the parent a node had.
    object p = ref(node);
    for (int depth = 0; depth < 100000; ++depth) {
        object up = ref(N(p.ptr())->slots[kParent]);
        if (!ours(up.ptr()))
            break;
        const NodeKind kind = N(up.ptr())->kind;
        if (kind != NodeKind::Section && kind != NodeKind::Base && kind != NodeKind::Plugin)
            break;
        if (!info_[N(up.ptr())->listener_id].stopped && !still_as_recorded(up.ptr())) {
            if (snapshot(up.ptr(), "change") < 0)
                return -1;
            if (!live())
                return 0;
        }
        if (kind == NodeKind::Plugin)
            break;
        p = std::move(up);
    }
    return 0;
}

// ,"t":<micros> of a naive date-time (nothing for no time): false for any
// other value, which the node's whole state then holds.
bool Journal::add_time(PyObject *value) {
    if (!value || value == Py_None)
        return true;
    long long us;
    if (journal::naive_micros(value, &us)) {
        line_.append(",\"t\":");
        append_int(line_, us);
        return true;
    }
    return false;
}

// ,"<field>":<int> for logs[key] of a Section or Plugin: false when logs
// holds something else there.
bool Journal::log_number(PyObject *node, PyObject *key, const char *field) {
    int at = logs_slot(N(node)->kind);
    if (at < 0)
        return true;
    PyObject *logs = N(node)->slots[at];
    if (!logs)
        return true;
    if (!PyDict_CheckExact(logs))
        return false;
    PyObject *v = PyDict_GetItemWithError(logs, key);
    if (!v) {
        PyErr_Clear();
        return true;
    }
    if (!PyLong_CheckExact(v))
        return false;
    line_.append(",\"").append(field).append("\":");
    return append_plain(line_, v);
}

bool same_name(PyObject *key, PyObject *name) {
    return key == name || (PyUnicode_CheckExact(key) && PyUnicode_Compare(key, name) == 0);
}

// Appends ,"w":{...} of the keywords from the second on (from the first
// when skip_first is false): false when one is not plain data.
bool append_keywords(ByteBuffer &line, PyObject *kw, bool skip_first) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool any = false;
    bool skipping = skip_first;
    while (PyDict_Next(kw, &pos, &k, &v)) {
        if (skipping) {
            skipping = false;
            continue;
        }
        line.append(any ? "," : ",\"w\":{");
        any = true;
        if (!PyUnicode_CheckExact(k) || !journal::append_text(line, k))
            return false;
        line.push_back(':');
        if (!append_plain(line, v))
            return false;
    }
    if (any)
        line.push_back('}');
    return true;
}

// 1 written, 0 when the start cannot be written as a delta.
int Journal::start_record(PyObject *node, PyObject *kw) {
    NodeObject *o = N(node);
    begin_record("start", o->listener_id);
    if (!add_time(o->slots[kStarttime]))
        return 0;
    bool log_first = false;
    // The text "l" names, kept for the next start once this record is written.
    const char *named = nullptr;
    Py_ssize_t named_size = 0;
    if (kw && PyDict_GET_SIZE(kw)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        PyDict_Next(kw, &pos, &k, &v);
        if (same_name(k, names.logfile) && PyUnicode_CheckExact(v)) {
            Py_ssize_t n;
            const char *u = PyUnicode_AsUTF8AndSize(v, &n);
            if (!u) {
                PyErr_Clear();
                return 0;
            }
            log_first = true;
            if (last_log_.size() == static_cast<size_t>(n) &&
                std::memcmp(last_log_.data(), u, n) == 0) {
                line_.append(",\"l\":true");
            } else {
                line_.append(",\"l\":");
                if (!journal::append_text(line_, v))
                    return 0;
                named = u;
                named_size = n;
            }
        }
        if (!append_keywords(line_, kw, log_first))
            return 0;
    }
    if (!log_number(node, names.begin, "b"))
        return 0;
    if (named)
        last_log_.assign(named, static_cast<size_t>(named_size));
    emit();
    return 1;
}

int Journal::stop_record(PyObject *node, PyObject *kw) {
    NodeObject *o = N(node);
    begin_record("stop", o->listener_id);
    if (!add_time(o->slots[kStoptime]))
        return 0;
    bool result_first = false;
    if (kw && PyDict_GET_SIZE(kw)) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        PyDict_Next(kw, &pos, &k, &v);
        if (same_name(k, names.result)) {
            for (int i = 0; i < 7; ++i) {
                if (results_[i].is_valid() && results_[i].ptr() == v) {
                    line_.append(",\"r\":\"").append(kResultNames[i]).append("\"");
                    result_first = true;
                    break;
                }
            }
        }
        if (!append_keywords(line_, kw, result_first))
            return 0;
    }
    if (!log_number(node, names.size, "z"))
        return 0;
    emit();
    return 1;
}

// The node's whole state: its mapping without the child lists, its
// result_rollup and its logfile. 0, or -1 on an interruption.
int Journal::snapshot(PyObject *node, const char *event) {
    uint64_t number = N(node)->listener_id;
    begin_record(event, number);
    std::string why;
    object state;
    object mapping = own(call_method0(node, names.to_report_data));
    if (mapping.is_valid() && PyDict_Check(mapping.ptr())) {
        for (PyObject *key : {names.tasks, names.sections}) {
            int has = PyDict_Contains(mapping.ptr(), key);
            if (has < 0)
                break;
            if (!has)
                continue;
            // A dictionary someone else holds (a subclass's own) is not changed.
            if (Py_REFCNT(mapping.ptr()) > 1 || !PyDict_CheckExact(mapping.ptr()))
                mapping = own(PyDict_Copy(mapping.ptr()));
            if (!mapping.is_valid() || PyDict_DelItem(mapping.ptr(), key) < 0)
                break;
        }
    }
    if (mapping.is_valid() && !PyErr_Occurred()) {
        object rollup = own(getattr_or_none(node, names.result_rollup));
        object logfile = rollup.is_valid() ? own(getattr_or_none(node, names.logfile)) : object();
        if (logfile.is_valid()) {
            state = own(PyList_New(3));
            if (state.is_valid()) {
                PyList_SET_ITEM(state.ptr(), 0, Py_NewRef(mapping.ptr()));
                PyList_SET_ITEM(state.ptr(), 1, rollup.release().ptr());
                PyList_SET_ITEM(state.ptr(), 2, logfile.release().ptr());
            }
        }
    }
    // The code above may have run Python code that made another record.
    begin_record(event, number);
    if (!state.is_valid()) {
        if (interrupted())
            return -1;
        why = describe_error();
        object text =
            own(PyUnicode_DecodeUTF8(why.data(), static_cast<Py_ssize_t>(why.size()), "replace"));
        std::string ignored;
        std::string reason;
        if (!text.is_valid() || field(reason, "x", text.ptr(), &ignored) < 0) {
            if (PyErr_Occurred() && interrupted())
                return -1;
            PyErr_Clear();
        }
        line_.append(reason);
    } else {
        std::string body;
        if (field(body, "s", state.ptr(), &why) < 0)
            return -1;
        begin_record(event, number);
        line_.append(body);
    }
    if (!why.empty())
        unwritable(number, why);
    emit();
    return 0;
}

int Journal::changed(PyObject *node, NodeEvent event, PyObject *arg) {
    if (!live())
        return 0;
    if (waiting(node) && number(node, true) < 0)
        return -1;
    if (!ours(node))
        return 0;
    const uint64_t number = N(node)->listener_id;
    const NodeKind kind = N(node)->kind;
    // What replays an operation is the native one, with the merge recorded
    // at import.
    PyObject *merge = PyDict_GetItemWithError(module_dict, names.g_recursive_update);
    if (!merge)
        PyErr_Clear();
    if (!pristine(node) || merge != state.nodes.recursive_update)
        info_[number].whole = true;
    // A node that has stopped, or that is no longer what its records made,
    // has its whole state written after each of its operations.
    const bool was_stopped = info_[number].stopped;
    int written = 0;
    if (!was_stopped && !info_[number].whole) {
        switch (event) {
            case NodeEvent::Started:
                written = start_record(node, arg);
                break;
            case NodeEvent::Updated:
            case NodeEvent::Detail:
                if (arg) {
                    begin_record(event_name(event), number);
                    line_.append(",\"d\":");
                    written = append_plain(line_, arg);
                    if (written)
                        emit();
                }
                break;
            case NodeEvent::Stopped:
                written = stop_record(node, arg);
                break;
            default:
                break;
        }
        if (!written)
            info_[number].whole = true;
    }
    if (!written && snapshot(node, event_name(event)) < 0)
        return -1;
    if (event == NodeEvent::Stopped) {
        info_[number].stopped = true;
        // A task's or the campaign's stop is where "task" syncs.
        commit_point(kind == NodeKind::Task || kind == NodeKind::Campaign ? sync_task_ : false);
        return 0;
    }
    if (!was_stopped)
        refresh(node);
    if (kind != NodeKind::Section)
        commit_point(false);
    return 0;
}

void close_open_journals() {
    for (Journal *j : open_journals)
        j->finish();
}

}  // namespace

EventSink *journal::from_environment(PyObject *) {
    const char *value = std::getenv("KIVRA_REPORTER_JOURNAL");
    if (!value || !*value || journal_suppressed)
        return nullptr;
    // Copied: what follows runs Python code, which may change the environment.
    const std::string pattern = value;
    // Each campaign of the process that asks for a journal has its number.
    static unsigned long campaigns = 0;
    ++campaigns;
    std::string path;
    for (size_t i = 0; i < pattern.size();) {
        if (pattern.compare(i, 5, "{pid}") == 0) {
            path += std::to_string(getpid());
            i += 5;
        } else if (pattern.compare(i, 3, "{n}") == 0) {
            path += std::to_string(campaigns);
            i += 3;
        } else {
            path += pattern[i++];
        }
    }
    Sync sync = Sync::None;
    const char *mode = std::getenv("KIVRA_REPORTER_JOURNAL_SYNC");
    if (mode && *mode && std::strcmp(mode, "none") != 0) {
        if (std::strcmp(mode, "task") == 0) {
            sync = Sync::Task;
        } else if (std::strcmp(mode, "always") == 0) {
            sync = Sync::Always;
        } else {
            warn(std::string("kivra-reporter journal: KIVRA_REPORTER_JOURNAL_SYNC='") + mode +
                 "' is none of none, task, always; using none");
        }
    }
    if (journal::prepare_plain() < 0) {
        if (interrupted())
            return nullptr;
        PyErr_Clear();
    }
    // The framework's results, which a stop record names.
    object results[7];
    {
        object mod = own(PyImport_ImportModule("kivra.results"));
        for (int i = 0; mod.is_valid() && i < 7; ++i)
            results[i] = own(PyObject_GetAttrString(mod.ptr(), kResultGlobals[i]));
        if (PyErr_Occurred()) {
            if (interrupted())
                return nullptr;
            PyErr_Clear();
        }
    }
    // An interruption while the header is made: no journal, and the
    // interruption is the caller's to pass on.
    std::string header;
    if (!make_header(header))
        return nullptr;
    int err = 0;
    std::unique_ptr<JournalFile> file = JournalFile::create(path, header, sync, &err);
    if (!file) {
        if (err == EEXIST)
            warn("kivra-reporter journal '" + path +
                 "': something is there already, and a journal never replaces it (give each "
                 "campaign a name of its own, for example with {pid} or {n} in "
                 "KIVRA_REPORTER_JOURNAL); the job goes on without the journal");
        else
            warn("kivra-reporter journal '" + path + "': cannot create: " + std::strerror(err) +
                 "; the job goes on without the journal");
        return nullptr;
    }
    static bool at_exit = false;
    if (!at_exit)
        at_exit = Py_AtExit(close_open_journals) == 0;
    auto *j = new Journal(std::move(file), path, results);
    j->set_sync(sync);
    return j;
}

namespace {

// without_journal(make): make(), with no journal for any campaign it makes
// on this thread (a rebuilt job must not journal itself, least of all into
// the journal it is read from).
PyObject *without_journal(PyObject *, PyObject *make) {
    const bool was = journal_suppressed;
    journal_suppressed = true;
    PyObject *r = PyObject_CallNoArgs(make);
    journal_suppressed = was;
    return r;
}

PyMethodDef journal_functions[] = {
    {"__without_journal__", without_journal, METH_O,
     "__without_journal__(make)\n--\n\nmake(), with no journal for the campaigns it makes on this "
     "thread."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

int journal::add_functions(PyObject *module) {
    return PyModule_AddFunctions(module, journal_functions);
}

}  // namespace kivra::campaign
