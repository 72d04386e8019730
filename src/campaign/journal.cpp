// The journal writer: the listener (events.h) a root campaign gets when
// KIVRA_REPORTER_JOURNAL names a file.
//
// Records, one JSON line each, after a header line:
//   {"e":"add","n":N,"p":P,"t":T,"k":KIND,"a":{"id":..,"seq_num":..,"type":..}}
//   {"e":"start","n":N,"t":T,"d":[STARTTIME,KEYWORDS,LOGS]}
//   {"e":"update","n":N,"t":T,"d":DATA}
//   {"e":"detail","n":N,"t":T,"d":DETAIL}
//   {"e":"stop"|"change"|...,"n":N,"t":T,"s":[MAPPING,ROLLUP,LOGFILE]}
// N numbers the nodes in the order they were made (P is the parent's, null
// for the root), T is the wall clock in microseconds since the epoch. While
// a node is open its records hold what its operations were given ("d"),
// which a reader replays on a node of its own. Its stop, and every later
// event of a stopped node, hold its whole state ("s": its to_report_data
// without the child lists, its result_rollup and its logfile), which a reader
// takes as it is; "change" is written for a stopped node that changed because
// another node did (a late child's roll-up, a task's result computed from its
// children). An argument that cannot be written falls back to the whole
// state; a state that cannot be written leaves "x" (the error) in its place.
// Values are written by the results document's own JSON writer.
#include "campaign/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "campaign/capi.h"
#include "campaign/events.h"
#include "campaign/json/writer.h"
#include "campaign/nodes/node.h"
#include "campaign/state.h"

namespace kivra::campaign {
namespace {

enum class Sync { None, Task, Always };

// Wall clock in microseconds since the epoch.
long long now_us() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void append_int(std::string &out, long long v) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    out.append(tmp, static_cast<size_t>(r.ptr - tmp));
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

// Writes all of text, in one write() unless the kernel takes less: 0, or the
// error.
int write_all(int fd, const std::string &text) {
    const char *p = text.data();
    size_t left = text.size();
    while (left) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return ENOSPC;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

// The header line. Made before the file exists: the version lookup imports
// the package metadata, which takes long enough for a job killed meanwhile to
// leave an empty journal. false on an interruption (set).
bool make_header(std::string &line) {
    line = "{\"journal\":\"kivra-reporter\",\"format\":1,\"module\":";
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
    append_int(line, static_cast<long long>(getpid()));
    line.push_back('}');
    return true;
}

// A plain file at path (new, or replacing the one there) that holds the
// header line and nothing else, or -1. It is written under a name of its own
// in the same folder and renamed into place, so that path never exists
// without its header. Only where that cannot differ from opening path in
// place: path is a plain file we may open for writing, or nothing; anything
// else (a link, a device, a folder, a folder we cannot add a name to) is the
// caller's to open in place.
int create_with_header(const char *path, const std::string &header, bool sync) {
    struct stat st;
    bool existed = ::lstat(path, &st) == 0;
    if (existed ? !S_ISREG(st.st_mode) : errno != ENOENT)
        return -1;
    if (existed) {
        int probe = ::open(path, O_WRONLY | O_CLOEXEC);
        if (probe < 0)
            return -1;
        ::close(probe);
    }
    // Each process its own name; one a killed run left behind is not reused.
    static unsigned serial = 0;
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        temp = std::string(path) + "." + std::to_string(getpid()) + "-" + std::to_string(serial++) +
               ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            return -1;
    }
    if (fd < 0)
        return -1;
    // The file it replaces keeps its permissions, as one rewritten in place would.
    bool ok = (!existed || ::fchmod(fd, st.st_mode & 07777) == 0) &&
              write_all(fd, header + '\n') == 0 && (!sync || ::fsync(fd) == 0) &&
              ::rename(temp.c_str(), path) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        ::close(fd);
        return -1;
    }
    return fd;
}

class Journal final : public EventSink {
public:
    Journal(int fd, std::string path, Sync sync) : fd_(fd), path_(std::move(path)), sync_(sync) {}
    ~Journal() override { close_file(); }

    // The header line, into a file opened in place.
    void write_header(std::string header) { emit(header, sync_ != Sync::None); }
    int added(PyObject *node, PyObject *parent, PyObject *id, PyObject *seq_num,
              PyObject *type) override;
    int changed(PyObject *node, NodeEvent event, PyObject *arg) override;

private:
    int snapshot(PyObject *node, const char *event, bool sync);
    int delta(PyObject *node, NodeEvent event, PyObject *arg, bool *done);
    void emit(std::string &line, bool sync);
    void give_up(const char *what, int err);
    void unwritable(uint64_t node, const std::string &why);
    void close_file() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    bool ours(PyObject *o) const {
        return o && PyObject_TypeCheck(o, ReportObjectBase_Type) && N(o)->listener == this &&
               N(o)->listener_id < stopped_.size();
    }

    int fd_;
    std::string path_;
    Sync sync_;
    bool warned_value_ = false;
    std::vector<bool> stopped_;  // by node number
};

void Journal::give_up(const char *what, int err) {
    close_file();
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

// One write() for the whole line; after a failure the journal is closed and
// the tree goes on without it.
void Journal::emit(std::string &line, bool sync) {
    if (fd_ < 0)
        return;
    line.push_back('\n');
    if (int err = write_all(fd_, line)) {
        give_up("write", err);
        return;
    }
    if ((sync || sync_ == Sync::Always) && ::fsync(fd_) < 0)
        give_up("sync", errno);
}

int Journal::added(PyObject *node, PyObject *parent, PyObject *id, PyObject *seq_num,
                   PyObject *type) {
    uint64_t number = stopped_.size();
    N(node)->listener_id = number;
    stopped_.push_back(false);
    if (fd_ < 0)
        return 0;
    std::string line = "{\"e\":\"add\",\"n\":";
    append_int(line, static_cast<long long>(number));
    line.append(",\"p\":");
    if (ours(parent))
        append_int(line, static_cast<long long>(N(parent)->listener_id));
    else
        line.append("null");
    line.append(",\"t\":");
    append_int(line, now_us());
    line.append(",\"k\":\"").append(kind_name(N(node)->kind)).append("\"");
    object args = own(PyDict_New());
    if (!args.is_valid())
        return -1;
    if (PyDict_SetItem(args.ptr(), names.id, id ? id : Py_None) < 0 ||
        PyDict_SetItem(args.ptr(), names.seq_num, seq_num ? seq_num : Py_None) < 0 ||
        PyDict_SetItem(args.ptr(), names.type, type ? type : Py_None) < 0)
        return -1;
    std::string why;
    if (field(line, "a", args.ptr(), &why) < 0)
        return -1;
    if (!why.empty())
        unwritable(number, why);
    line.push_back('}');
    emit(line, false);
    return 0;
}

// The node's record: its mapping without the child lists, its result_rollup
// and its logfile.
int Journal::snapshot(PyObject *node, const char *event, bool sync) {
    uint64_t number = N(node)->listener_id;
    std::string line = "{\"e\":\"";
    line.append(event).append("\",\"n\":");
    append_int(line, static_cast<long long>(number));
    line.append(",\"t\":");
    append_int(line, now_us());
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
    if (!state.is_valid()) {
        if (interrupted())
            return -1;
        why = describe_error();
        object text =
            own(PyUnicode_DecodeUTF8(why.data(), static_cast<Py_ssize_t>(why.size()), "replace"));
        std::string ignored;
        if (!text.is_valid() || field(line, "x", text.ptr(), &ignored) < 0) {
            if (PyErr_Occurred() && interrupted())
                return -1;
            PyErr_Clear();
        }
    } else if (field(line, "s", state.ptr(), &why) < 0) {
        return -1;
    }
    if (!why.empty())
        unwritable(number, why);
    line.push_back('}');
    emit(line, sync);
    return 0;
}

// What an open node's operation was given: *done false when it cannot be
// written (the caller then writes the whole state).
int Journal::delta(PyObject *node, NodeEvent event, PyObject *arg, bool *done) {
    *done = false;
    object value;
    if (event == NodeEvent::Started) {
        object start = own(getattr_or_none(node, names.starttime));
        object logs = start.is_valid() ? own(getattr_or_none(node, names.logs)) : object();
        object kw = logs.is_valid() ? (arg ? ref(arg) : own(PyDict_New())) : object();
        if (kw.is_valid()) {
            value = own(PyTuple_New(3));
            if (value.is_valid()) {
                PyTuple_SET_ITEM(value.ptr(), 0, start.release().ptr());
                PyTuple_SET_ITEM(value.ptr(), 1, kw.release().ptr());
                PyTuple_SET_ITEM(value.ptr(), 2, logs.release().ptr());
            }
        }
        if (!value.is_valid()) {
            if (interrupted())
                return -1;
            PyErr_Clear();
            return 0;
        }
    } else {
        value = ref(arg);
    }
    std::string line = "{\"e\":\"";
    line.append(event_name(event)).append("\",\"n\":");
    append_int(line, static_cast<long long>(N(node)->listener_id));
    line.append(",\"t\":");
    append_int(line, now_us());
    line.append(",\"d\":");
    std::string why;
    int r = encode(value.ptr(), line, &why);
    if (r <= 0)
        return r;
    line.push_back('}');
    emit(line, false);
    *done = true;
    return 0;
}

int Journal::changed(PyObject *node, NodeEvent event, PyObject *arg) {
    if (fd_ < 0 || !ours(node))
        return 0;
    uint64_t number = N(node)->listener_id;
    bool stop = event == NodeEvent::Stopped;
    bool whole = stop || stopped_[number] || (!arg && event != NodeEvent::Started);
    if (stop)
        stopped_[number] = true;
    bool done = false;
    if (!whole && delta(node, event, arg, &done) < 0)
        return -1;
    NodeKind kind = N(node)->kind;
    bool sync =
        stop && sync_ == Sync::Task && (kind == NodeKind::Task || kind == NodeKind::Campaign);
    if (!done && snapshot(node, event_name(event), sync) < 0)
        return -1;
    // Stopped ancestors whose mapping this may have changed. The walk is
    // bounded: a caller may have linked nodes into a loop.
    object p = ref(N(node)->slots[kParent]);
    for (int depth = 0; depth < 100000 && ours(p.ptr()); ++depth) {
        if (stopped_[N(p.ptr())->listener_id] && snapshot(p.ptr(), "change", false) < 0)
            return -1;
        if (fd_ < 0)
            break;
        p = ref(N(p.ptr())->slots[kParent]);
    }
    return 0;
}

}  // namespace

EventSink *journal::from_environment(PyObject *) {
    const char *value = std::getenv("KIVRA_REPORTER_JOURNAL");
    if (!value || !*value)
        return nullptr;
    // Copied: making the header runs Python code, which may change the
    // environment.
    const std::string path = value;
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
    // An interruption while the header is made: no journal, and the
    // interruption is the caller's to pass on.
    std::string header;
    if (!make_header(header))
        return nullptr;
    // A new job starts its journal afresh.
    int fd = create_with_header(path.c_str(), header, sync != Sync::None);
    if (fd >= 0)
        return new Journal(fd, path, sync);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        warn(std::string("kivra-reporter journal '") + path +
             "': cannot open: " + std::strerror(errno) + "; the job goes on without the journal");
        return nullptr;
    }
    auto *j = new Journal(fd, path, sync);
    j->write_header(std::move(header));
    return j;
}

}  // namespace kivra::campaign
