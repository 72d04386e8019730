// The details text straight from the builder's records.
//
// generate_xml asks the builder for its element tree (dom.py renders every
// record into Elements, hundreds of thousands for a large job) only to write
// that tree as pretty text at once. Where everything the builder's renderers
// would use is still the builder's own, this file walks the records the way
// those renderers do and writes the text xml_fast would write of their tree,
// without making the tree:
//
//  - The records, their layout (_TAG, _ATTRS, _FIELDS, the slots behind
//    them), the renderers' modules and the functions there are recorded at
//    import and checked before each walk. The walk reads slots and exact
//    containers only, so it runs no Python code and may decline anywhere.
//  - dom keeps a cache of the renderers it generates per record class. The
//    walk checks every entry it would call is one the builder made (the code
//    _make_renderer makes for that class, with the builder's namespace) and
//    notes the classes the builder would make one for; after the walk it has
//    the builder make them, in the order generate_dom would have.
//  - Any value that the renderers would turn into text by running Python
//    code (str() of an unknown object, a subclass of a container), any
//    character the round trip would reject, or a depth near the recursion
//    limit makes the walk decline, and the caller takes the generic route.
#include "chronicle/xml_records.h"

#include "chronicle/xml_writer.h"
#include "common/recursion.h"

#include <cstring>
#include <vector>

namespace kivra::chronicle {

int RecordFacts::traverse(visitproc visit, void *arg) const {
    Py_VISIT(reinterpret_cast<PyObject *>(dossil_type));
    for (const RecordClass &c : classes) {
        Py_VISIT(reinterpret_cast<PyObject *>(c.type));
        Py_VISIT(c.tag);
        Py_VISIT(c.attrs);
        Py_VISIT(c.fields);
        Py_VISIT(c.code);
    }
    Py_VISIT(renderers);
    Py_VISIT(renderer_fn);
    Py_VISIT(no_attributes);
    Py_VISIT(namespace_names);
    Py_VISIT(namespace_values);
    Py_VISIT(datetime_type);
    Py_VISIT(timedelta_type);
    Py_VISIT(timezone_type);
    Py_VISIT(open_fn);
    for (const guard::ClassGuard &g : field_classes)
        if (int r = g.visit(visit, arg))
            return r;
    if (int r = setattr_fn.visit(visit, arg))
        return r;
    if (int r = search_binding.visit(visit, arg))
        return r;
    if (int r = set_binding.visit(visit, arg))
        return r;
    if (int r = raw_binding.visit(visit, arg))
        return r;
    return guards.visit(visit, arg);
}

void RecordFacts::clear() {
    enabled = fields = false;
    guards.clear();
    for (guard::ClassGuard &g : field_classes)
        g.clear();
    field_classes.clear();
    setattr_fn.clear();
    search_binding.clear();
    set_binding.clear();
    raw_binding.clear();
    PyObject *type = reinterpret_cast<PyObject *>(dossil_type);
    dossil_type = nullptr;
    Py_XDECREF(type);
    for (RecordClass &c : classes) {
        PyObject *t = reinterpret_cast<PyObject *>(c.type);
        c.type = nullptr;
        Py_XDECREF(t);
        Py_CLEAR(c.tag);
        Py_CLEAR(c.attrs);
        Py_CLEAR(c.fields);
        Py_CLEAR(c.code);
    }
    classes.clear();
    Py_CLEAR(renderers);
    Py_CLEAR(renderer_fn);
    Py_CLEAR(no_attributes);
    Py_CLEAR(namespace_names);
    Py_CLEAR(namespace_values);
    Py_CLEAR(datetime_type);
    Py_CLEAR(timedelta_type);
    Py_CLEAR(timezone_type);
    Py_CLEAR(open_fn);
}

}  // namespace kivra::chronicle

namespace kivra::chronicle::xml_records {

namespace {

using xml_fast::Writer;

// As xml_fast: Python levels the generic route may use beyond its own per
// level, with room to spare.
constexpr int kRecursionMargin = 40;
// Python frames generate_dom may use per element level (a member record
// met the first time: its parent's renderer, _field, _record, its own).
constexpr long kFramesPerLevel = 3;

// The slot at offset (a borrowed reference; nullptr when unset).
KIVRA_HOT PyObject *slot(PyObject *o, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + offset);
}

// The code points xmltext's _FORBIDDEN matches.
bool forbidden(Py_UCS4 c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0xd800 && c <= 0xdfff) ||
           c == 0xfffe || c == 0xffff;
}

// xmltext.text() of an exact str, as it substitutes (a new reference).
PyObject *substituted(PyObject *s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<std::size_t>(n) + 16);
    static const char kHex[] = "0123456789abcdef";
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!forbidden(c)) {
            out.push_back(c);
            continue;
        }
        // "\\u{:04x}" for a surrogate, else "\\x{:>02x}"
        const bool surrogate = c >= 0xd800 && c <= 0xdfff;
        out.push_back('\\');
        out.push_back(surrogate ? 'u' : 'x');
        const int digits = surrogate || c > 0xff ? 4 : 2;
        for (int d = digits - 1; d >= 0; --d)
            out.push_back(static_cast<Py_UCS4>(kHex[(c >> (4 * d)) & 0xf]));
    }
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                     static_cast<Py_ssize_t>(out.size()));
}

// str() of a value that text() makes text without running Python code,
// else nullptr.
PyObject *scalar_text(PyObject *v) {
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v)) {
        PyObject *s = PyObject_Str(v);
        if (!s)
            PyErr_Clear();
        return s;
    }
    return nullptr;
}

// A time's text: a naive date-time or one of a fixed offset, and a time
// difference, whose str() is the C type's own.
PyObject *time_text(PyObject *v) {
    const RecordFacts &f = state.records;
    if (Py_TYPE(v) == reinterpret_cast<PyTypeObject *>(f.datetime_type)) {
        PyObject *tz = PyObject_GetAttr(v, state.names.tzinfo);
        if (!tz) {
            PyErr_Clear();
            return nullptr;
        }
        const bool plain =
            tz == Py_None || Py_TYPE(tz) == reinterpret_cast<PyTypeObject *>(f.timezone_type);
        Py_DECREF(tz);
        if (!plain)
            return nullptr;
    }
    PyObject *s = PyObject_Str(v);
    if (!s)
        PyErr_Clear();
    return s;
}

// --------------------------------------------------------------------------
// The walk
//
// Each step returns true when it has written its part, false when it
// declines (no exception set: a failure of the C API is cleared and
// declines too, since no Python code has run).

class Walk {
public:
    Writer w;

    explicit Walk(long levels) : levels_(levels), status_(state.records.classes.size(), 0) {}

    // The classes whose renderer the builder would make, in order.
    const std::vector<PyObject *> &pending() const { return pending_; }

    bool root(PyObject *campaign) {
        const Names &names = state.names;
        w.out.lit("<?xml version=\"1.0\" ?>\n");
        if (campaign == Py_None) {
            w.out.push_back('<');
            w.name(names.ResultsDetails);
            w.out.lit("/>\n");
            return true;
        }
        const RecordClass *rc = record_class(campaign);
        if (!rc)
            return false;
        w.out.push_back('<');
        if (!w.name(names.ResultsDetails))
            return false;
        w.out.lit(">\n");
        if (!record(campaign, *rc, names.campaign, 1))
            return false;
        w.out.lit("</");
        w.name(names.ResultsDetails);
        w.out.lit(">\n");
        return true;
    }

private:
    long levels_;
    std::vector<unsigned char> status_;  // per class: 0 not seen, 1 checked
    std::vector<PyObject *> pending_;    // borrowed: the facts hold the classes

    // An element whose start tag stays open until its first child or its end.
    struct Open {
        PyObject *tag = nullptr;
        std::size_t level = 0;
        bool children = false;
    };

    bool begin(Open &e) {
        w.indent(e.level);
        w.out.push_back('<');
        return w.name(e.tag);
    }
    void child(Open &e) {
        if (!e.children) {
            w.out.lit(">\n");
            e.children = true;
        }
    }
    // Starts e, a new child element tag of parent (its start tag left open
    // for attributes).
    bool begin_child(Open &parent, Open &e, PyObject *tag) {
        child(parent);
        e = Open{tag, parent.level + 1};
        return begin(e);
    }
    void end(Open &e) {
        if (!e.children) {
            w.out.lit("/>\n");
            return;
        }
        w.indent(e.level);
        w.out.lit("</");
        w.name(e.tag);
        w.out.lit(">\n");
    }
    bool attr(PyObject *name, PyObject *value) {
        w.out.push_back(' ');
        if (!w.name(name))
            return false;
        w.out.lit("=\"");
        if (!w.attr(value))
            return false;
        w.out.push_back('"');
        return true;
    }
    // A whole element with a text (nullptr or empty: none), as a child of e;
    // made: the text and the key are what _value makes text of (text()).
    bool leaf(Open &parent, PyObject *tag, PyObject *text, PyObject *key = nullptr,
              bool made = false) {
        Open e;
        if (!begin_child(parent, e, tag))
            return false;
        if (key && !key_attr(key))
            return false;
        if (!text || PyUnicode_GET_LENGTH(text) == 0) {
            w.out.lit("/>\n");
            return true;
        }
        w.out.push_back('>');
        if (!(made ? made_text(text, false) : w.text(text)))
            return false;
        w.out.lit("</");
        w.name(tag);
        w.out.lit(">\n");
        return true;
    }

    // An entry's key="...", made text as _value makes it.
    bool key_attr(PyObject *key) {
        w.out.push_back(' ');
        w.name(state.names.key);
        w.out.lit("=\"");
        if (!made_text(key, true))
            return false;
        w.out.push_back('"');
        return true;
    }

    // The builder's text() of an exact str written as text or attribute
    // value: a code point XML cannot carry becomes a \\xNN or \\uXXXX escape.
    bool made_text(PyObject *s, bool as_attr) {
        const std::size_t mark = w.out.size();
        if (as_attr ? w.attr(s) : w.text(s))
            return true;
        w.out.truncate(mark);
        if (!state.records.substitutes)
            return false;
        PyObject *t = substituted(s);
        if (!t) {
            PyErr_Clear();
            return false;
        }
        const bool ok = as_attr ? w.attr(t) : w.text(t);
        Py_DECREF(t);
        return ok;
    }

    bool deeper(std::size_t level) const {
        return static_cast<long>(level) * kFramesPerLevel < levels_ && !stack_nearly_exhausted();
    }

    static const RecordClass *find_class(PyTypeObject *tp) {
        for (const RecordClass &c : state.records.classes)
            if (c.type == tp)
                return &c;
        return nullptr;
    }
    // The class of a record rendered by a renderer of its own.
    static const RecordClass *record_class(PyObject *o) {
        const RecordClass *rc = find_class(Py_TYPE(o));
        return rc && rc->role == RecordClass::kRecord ? rc : nullptr;
    }

    // A renderer made by the builder's _make_renderer for this class, with
    // the builder's namespace.
    static bool genuine(PyObject *fn, const RecordClass &rc) {
        const RecordFacts &f = state.records;
        if (!Py_IS_TYPE(fn, &PyFunction_Type) || PyFunction_GET_DEFAULTS(fn) ||
            PyFunction_GET_KW_DEFAULTS(fn) || PyFunction_GET_CLOSURE(fn))
            return false;
        PyObject *code = PyFunction_GET_CODE(fn);
        if (code != rc.code) {
            int eq = PyObject_RichCompareBool(code, rc.code, Py_EQ);
            if (eq != 1) {
                if (eq < 0)
                    PyErr_Clear();
                return false;
            }
        }
        PyObject *globals = PyFunction_GET_GLOBALS(fn);
        if (!PyDict_CheckExact(globals))
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(f.namespace_names); ++i)
            if (dict_peek(globals, PyTuple_GET_ITEM(f.namespace_names, i)) !=
                PyTuple_GET_ITEM(f.namespace_values, i))
                return false;
        // The one builtin the renderers call.
        PyObject *builtins = reinterpret_cast<PyFunctionObject *>(fn)->func_builtins;
        return !dict_peek(globals, state.names.b_str) && builtins && PyDict_Check(builtins) &&
               dict_peek(builtins, state.names.b_str) ==
                   reinterpret_cast<PyObject *>(&PyUnicode_Type);
    }

    // The builder's cached renderer of a record class: one it made (the
    // walk goes on as that renderer would), none or a stale one (it would
    // make one now: noted), or anything else (declined).
    bool renderer_of(const RecordClass &rc) {
        unsigned char &status =
            status_[static_cast<std::size_t>(&rc - state.records.classes.data())];
        if (status)
            return true;
        PyObject *entry = dict_peek(state.records.renderers, reinterpret_cast<PyObject *>(rc.type));
        if (entry && entry != Py_None) {
            if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 4 ||
                !PyBool_Check(PyTuple_GET_ITEM(entry, 3)))
                return false;
            if (PyTuple_GET_ITEM(entry, 0) != rc.attrs || PyTuple_GET_ITEM(entry, 1) != rc.fields)
                entry = nullptr;  // stale: made again
            else if (!genuine(PyTuple_GET_ITEM(entry, 2), rc))
                return false;
        }
        if (!entry || entry == Py_None)
            pending_.push_back(reinterpret_cast<PyObject *>(rc.type));
        status = 1;
        return true;
    }

    // A value rendered by _field rather than a cached renderer (the special
    // records, and the scalars made text): whether the cache would send it
    // there. Only an entry with a true flag and the class's lists would not.
    static bool field_route(const RecordClass *rc, PyObject *cls) {
        PyObject *entry = dict_peek(state.records.renderers, cls);
        if (!entry || entry == Py_None)
            return true;
        if (!rc || !PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 4 ||
            !PyBool_Check(PyTuple_GET_ITEM(entry, 3)))
            return false;
        return PyTuple_GET_ITEM(entry, 3) == Py_False || PyTuple_GET_ITEM(entry, 0) != rc->attrs ||
               PyTuple_GET_ITEM(entry, 1) != rc->fields;
    }

    bool text_leaf(Open &parent, PyObject *tag, PyObject *made, PyObject *key = nullptr) {
        if (!made)
            return false;
        bool ok = leaf(parent, tag, made, key, true);
        Py_DECREF(made);
        return ok;
    }

    // _value(element, v) into the open element e (whose start is written).
    bool value(Open &e, PyObject *v) {
        const Names &names = state.names;
        if (!deeper(e.level))
            return false;
        if (PyDict_CheckExact(v)) {
            Py_ssize_t pos = 0;
            PyObject *key, *item;
            while (PyDict_Next(v, &pos, &key, &item)) {
                PyObject *made = nullptr;
                if (!PyUnicode_CheckExact(key)) {
                    made = scalar_text(key);
                    if (!made)
                        return false;
                    key = made;
                }
                bool ok;
                if (PyUnicode_CheckExact(item))
                    ok = leaf(e, names.entry, item, key, true);
                else if (item == Py_None)
                    ok = leaf(e, names.entry, nullptr, key, true);
                else if (PyLong_CheckExact(item))
                    ok = text_leaf(e, names.entry, scalar_text(item), key);
                else
                    ok = container(e, names.entry, item, key);
                Py_XDECREF(made);
                if (!ok)
                    return false;
            }
            return true;
        }
        if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
            PyObject **items = PySequence_Fast_ITEMS(v);
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!container(e, names.item, items[i]))
                    return false;
            return true;
        }
        return false;  // scalars are the caller's
    }

    // A child element filled by _value: text for a scalar, children for a
    // container.
    bool container(Open &parent, PyObject *tag, PyObject *v, PyObject *key = nullptr) {
        if (v == Py_None)
            return leaf(parent, tag, nullptr, key, true);
        if (PyUnicode_CheckExact(v))
            return leaf(parent, tag, v, key, true);
        if (!PyDict_CheckExact(v) && !PyList_CheckExact(v) && !PyTuple_CheckExact(v))
            return text_leaf(parent, tag, scalar_text(v), key);
        Open e;
        if (!begin_child(parent, e, tag))
            return false;
        if (key && !key_attr(key))
            return false;
        if (!value(e, v))
            return false;
        end(e);
        return true;
    }

    bool summary(Open &parent, PyObject *record) {
        const Names &names = state.names;
        PyObject *counts = slot(record, state.records.summary_counts);
        if (!counts || !PyDict_CheckExact(counts))
            return false;
        Open e;
        if (!begin_child(parent, e, names.summary))
            return false;
        Py_ssize_t pos = 0;
        PyObject *name, *count;
        while (PyDict_Next(counts, &pos, &name, &count)) {
            if (!PyUnicode_CheckExact(name) || !PyUnicode_CheckExact(count))
                return false;
            Open c;
            if (!begin_child(e, c, names.count) || !attr(names.name, name))
                return false;
            if (PyUnicode_GET_LENGTH(count) == 0) {
                w.out.lit("/>\n");
                continue;
            }
            w.out.push_back('>');
            if (!w.text(count))
                return false;
            w.out.lit("</");
            w.name(names.count);
            w.out.lit(">\n");
        }
        end(e);
        return true;
    }

    // One element of text per item of an exact list (diagnostics, hosts).
    bool text_items(Open &e, PyObject *tag, PyObject *list) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject *item = PyList_GET_ITEM(list, i);
            if (!PyUnicode_CheckExact(item) || !leaf(e, tag, item))
                return false;
        }
        return true;
    }

    bool runinfo(Open &parent, PyObject *record) {
        const Names &names = state.names;
        const RecordFacts &f = state.records;
        PyObject *diags = slot(record, f.runinfo_diags);
        PyObject *args = slot(record, f.runinfo_args);
        if (!diags || !PyList_CheckExact(diags) || !args || !PyDict_CheckExact(args))
            return false;
        Open e;
        if (!begin_child(parent, e, names.runinfo))
            return false;
        if (!text_items(e, names.diag, diags))
            return false;
        if (PyDict_GET_SIZE(args) && !container(e, names.args, args))
            return false;
        end(e);
        return true;
    }

    bool vesk(Open &parent, PyObject *record) {
        const Names &names = state.names;
        const RecordFacts &f = state.records;
        PyObject *isset = slot(record, f.vesk_isset);
        if (!isset || !PyBool_Check(isset))
            return false;
        if (isset == Py_False)
            return true;
        PyObject *dnsname = slot(record, f.vesk_dnsname);
        PyObject *attributes = slot(record, f.vesk_attributes);
        PyObject *post = slot(record, f.vesk_post);
        if (!dnsname || !attributes || !post)
            return false;
        Open e;
        if (!begin_child(parent, e, names.vesk))
            return false;
        if (dnsname != Py_None &&
            (!PyUnicode_CheckExact(dnsname) || !leaf(e, names.dnsname, dnsname)))
            return false;
        for (auto [tag, v] : {std::pair{names.attributes, attributes}, std::pair{names.post, post}})
            if (v != Py_None && !filled(e, tag, v))
                return false;
        end(e);
        return true;
    }

    // SubElement(parent, tag) filled by _value(…, v).
    bool filled(Open &parent, PyObject *tag, PyObject *v) {
        if (PyDict_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v))
            return container(parent, tag, v);
        if (PyUnicode_CheckExact(v))
            return leaf(parent, tag, v, nullptr, true);
        return text_leaf(parent, tag, scalar_text(v));
    }

    bool hosts(Open &parent, PyObject *record, PyObject *tag) {
        PyObject *list = slot(record, state.records.hosts_hosts);
        if (!list || !PyList_CheckExact(list))
            return false;
        Open e;
        if (!begin_child(parent, e, tag))
            return false;
        if (!text_items(e, state.names.host, list))
            return false;
        end(e);
        return true;
    }

    // One set field of a record, as its renderer writes it.
    bool field(Open &e, PyObject *name, PyObject *v) {
        const RecordFacts &f = state.records;
        PyTypeObject *tp = Py_TYPE(v);
        if (tp == &PyUnicode_Type)
            return leaf(e, name, v);
        if (tp == &PyList_Type) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
                PyObject *c = PyList_GET_ITEM(v, i);
                if (i + 1 < PyList_GET_SIZE(v))
                    __builtin_prefetch(PyList_GET_ITEM(v, i + 1));
                const RecordClass *rc = record_class(c);
                if (!rc || !PyUnicode_CheckExact(rc->tag))
                    return false;
                child(e);
                if (!record(c, *rc, rc->tag, e.level + 1))
                    return false;
            }
            return true;
        }
        if (tp == reinterpret_cast<PyTypeObject *>(f.datetime_type) ||
            tp == reinterpret_cast<PyTypeObject *>(f.timedelta_type))
            return text_leaf(e, name, time_text(v));
        if (tp == &PyDict_Type) {
            Open sub;
            if (!begin_child(e, sub, name) || !value(sub, v))
                return false;
            end(sub);
            return true;
        }
        const RecordClass *rc = find_class(tp);
        if (rc && rc->role == RecordClass::kRunInfo)
            return runinfo(e, v);
        if (rc && rc->role == RecordClass::kRecord) {
            child(e);
            return record(v, *rc, name, e.level + 1);
        }
        // What _field renders, once the cache has sent the value there.
        if (!field_route(rc, reinterpret_cast<PyObject *>(tp)))
            return false;
        if (rc) {
            switch (rc->role) {
                case RecordClass::kSummary:
                    return summary(e, v);
                case RecordClass::kVesk:
                    return vesk(e, v);
                case RecordClass::kHosts:
                    return hosts(e, v, name);
                default:
                    return false;
            }
        }
        return text_leaf(e, name, scalar_text(v));
    }

    // What the class's renderer writes of the record, as the element tag.
    bool record(PyObject *o, const RecordClass &rc, PyObject *tag, std::size_t level) {
        if (!deeper(level) || !renderer_of(rc))
            return false;
        // A large report is far bigger than the caches: ask for the values
        // of every field at once rather than one after the other.
        for (Py_ssize_t off : rc.field_slots)
            __builtin_prefetch(slot(o, off));
        Open e{tag, level};
        if (!begin(e))
            return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rc.attrs); ++i) {
            PyObject *v = slot(o, rc.attr_slots[static_cast<std::size_t>(i)]);
            if (!v)
                return false;
            if (v == Py_None)
                continue;
            if (!PyUnicode_CheckExact(v) || !attr(PyTuple_GET_ITEM(rc.attrs, i), v))
                return false;
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rc.fields); ++i) {
            PyObject *v = slot(o, rc.field_slots[static_cast<std::size_t>(i)]);
            if (!v)
                return false;
            if (v != Py_None && !field(e, PyTuple_GET_ITEM(rc.fields, i), v))
                return false;
        }
        end(e);
        return true;
    }
};

// --------------------------------------------------------------------------
// What writing the file runs

// self.logsdir is a plain instance attribute holding text, and the module's
// open is the builtin one: the write then runs no Python code, so the records
// are the same when a failed write asks the builder for the rough dump.
bool plain_write(PyObject *self) {
    const Names &names = state.names;
    PyTypeObject *tp = Py_TYPE(self);
    if (tp->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(tp, names.logsdir))
        return false;
    PyObject *dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    PyObject *logsdir = PyDict_CheckExact(dict) ? dict_peek(dict, names.logsdir) : nullptr;
    const bool text = logsdir && PyUnicode_CheckExact(logsdir);
    Py_DECREF(dict);
    if (!text || !state.globals || dict_peek(state.globals, names.open))
        return false;
    PyObject *builtins = PyEval_GetBuiltins();
    return builtins && dict_peek(builtins, names.open) == state.records.open_fn;
}

// --------------------------------------------------------------------------
// Import-time snapshot

[[noreturn]] void refuse(const char *why) {
    PyErr_SetString(PyExc_TypeError, why);
    throw nb::python_error();
}

nb::object attr_of(nb::handle owner, PyObject *name) {
    return get(owner, name);
}

bool identifier_names(PyObject *names) {
    if (!PyTuple_CheckExact(names))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject *n = PyTuple_GET_ITEM(names, i);
        if (!PyUnicode_CheckExact(n) || !PyUnicode_IsIdentifier(n) ||
            PyUnicode_Tailmatch(n, state.names.dunder, 0, PY_SSIZE_T_MAX, -1) != 0)
            return false;
    }
    return true;
}

// The class's layout, or false when the writer does not answer for it.
bool layout(RecordClass &c, PyTypeObject *tp, nb::handle make_renderer) {
    const Names &names = state.names;
    if (tp->tp_getattro != PyObject_GenericGetAttr)
        return false;
    PyObject *tag = _PyType_Lookup(tp, names._TAG);
    PyObject *attrs = _PyType_Lookup(tp, names._ATTRS);
    PyObject *fields = _PyType_Lookup(tp, names._FIELDS);
    if (!tag || !attrs || !fields)
        return false;
    c.type = reinterpret_cast<PyTypeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(tp)));
    c.tag = Py_NewRef(tag);
    c.attrs = Py_NewRef(attrs);
    c.fields = Py_NewRef(fields);
    if (c.role != RecordClass::kRecord)
        return true;
    if (!identifier_names(attrs) || !identifier_names(fields))
        return false;
    for (auto [list, slots] : {std::pair{attrs, &c.attr_slots}, std::pair{fields, &c.field_slots}})
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(list); ++i) {
            Py_ssize_t offset = slot_offset(tp, PyTuple_GET_ITEM(list, i));
            if (offset < 0)
                return false;
            slots->push_back(offset);
        }
    nb::object render = call(make_renderer, {attrs, fields});
    if (!Py_IS_TYPE(render.ptr(), &PyFunction_Type))
        return false;
    c.code = Py_NewRef(PyFunction_GET_CODE(render.ptr()));
    return true;
}

void record_classes(nb::handle records, nb::handle make_renderer) {
    const Names &names = state.names;
    RecordFacts &f = state.records;
    nb::object base = attr_of(records, names._Record);
    if (!PyType_Check(base.ptr()))
        return;
    const std::pair<PyObject *, RecordClass::Role> specials[] = {
        {names.Summary, RecordClass::kSummary},
        {names.RunInfo, RecordClass::kRunInfo},
        {names.Vesk, RecordClass::kVesk},
        {names.Hosts, RecordClass::kHosts},
    };
    PyObject *ns = PyModule_GetDict(records.ptr());
    nb::object items = nb::steal(PyDict_Items(ns));
    if (!items.is_valid())
        throw nb::python_error();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *v = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 1);
        if (!PyType_Check(v) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(v),
                                                  reinterpret_cast<PyTypeObject *>(base.ptr())))
            continue;
        RecordClass c;
        for (auto [name, role] : specials)
            if (dict_peek(ns, name) == v)
                c.role = role;
        bool ok = false;
        try {
            ok = layout(c, reinterpret_cast<PyTypeObject *>(v), make_renderer);
        } catch (...) {
            f.classes.push_back(c);  // released by clear()
            throw;
        }
        f.classes.push_back(c);
        if (!ok) {
            // Met in a report, it makes the walk decline.
            RecordClass &kept = f.classes.back();
            PyObject *t = reinterpret_cast<PyObject *>(kept.type);
            kept.type = nullptr;
            Py_XDECREF(t);
        }
    }
    auto special = [&](PyObject *cls,
                       std::initializer_list<std::pair<PyObject *, Py_ssize_t *>> s) {
        nb::object tp = attr_of(records, cls);
        for (auto [name, offset] : s) {
            *offset = PyType_Check(tp.ptr())
                          ? slot_offset(reinterpret_cast<PyTypeObject *>(tp.ptr()), name)
                          : -1;
            if (*offset < 0)
                refuse("a builder record has no slot the writer reads");
        }
    };
    special(names.Summary, {{names.counts, &f.summary_counts}});
    special(names.RunInfo, {{names.diags, &f.runinfo_diags}, {names.args, &f.runinfo_args}});
    special(names.Vesk, {{names.dnsname, &f.vesk_dnsname},
                         {names.attributes, &f.vesk_attributes},
                         {names.post, &f.vesk_post},
                         {names.isset, &f.vesk_isset}});
    special(names.Hosts, {{names.hosts, &f.hosts_hosts}});
}

PyObject *immutable_type(nb::handle module, PyObject *name) {
    nb::object tp = attr_of(module, name);
    if (!PyType_Check(tp.ptr()) ||
        !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(tp.ptr()), Py_TPFLAGS_IMMUTABLETYPE))
        refuse("not the C type");
    return tp.release().ptr();
}

// Whether the builder's text() substitutes as substituted() does: its
// pattern is the one substituted() follows, dom searches with that pattern,
// and a probe of every kind of code point gives the same text.
bool same_substitution(nb::handle dom, nb::handle xmltext) {
    nb::object pattern = nb::steal(PyObject_GetAttrString(xmltext.ptr(), "_FORBIDDEN"));
    if (!pattern.is_valid())
        throw nb::python_error();
    const Py_UCS4 expected[] = {'[',  0,      '-', 8,      0x0b,   0x0c,   0x0e, '-',
                                0x1f, 0xd800, '-', 0xdfff, 0xfffe, 0xffff, ']'};
    nb::object want = nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, expected,
                                                          sizeof(expected) / sizeof(expected[0])));
    nb::object source = nb::steal(PyObject_GetAttrString(pattern.ptr(), "pattern"));
    nb::object flags = nb::steal(PyObject_GetAttrString(pattern.ptr(), "flags"));
    if (!want.is_valid() || !source.is_valid() || !flags.is_valid())
        throw nb::python_error();
    if (!PyUnicode_CheckExact(source.ptr()) || PyUnicode_Compare(source.ptr(), want.ptr()) != 0 ||
        !PyLong_CheckExact(flags.ptr()) || PyLong_AsLong(flags.ptr()) != 32)  // re.UNICODE only
        return false;
    for (nb::handle module : {dom, xmltext}) {
        nb::object search = nb::steal(PyObject_GetAttrString(module.ptr(), "_search"));
        if (!search.is_valid())
            throw nb::python_error();
        if (!PyCFunction_Check(search.ptr()) || PyCFunction_GET_SELF(search.ptr()) != pattern.ptr())
            return false;
    }
    const Py_UCS4 probe[] = {'a',    0,      1,       8,        '\t',   '\n',   0x0b,
                             0x0c,   '\r',   0x0e,    0x1f,     ' ',    0x7f,   0x85,
                             0xd7ff, 0xd800, 0xdbff,  0xdc00,   0xdfff, 0xe000, 0xfffd,
                             0xfffe, 0xffff, 0x10000, 0x10ffff, 'z'};
    nb::object text = nb::steal(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, probe, sizeof(probe) / sizeof(probe[0])));
    if (!text.is_valid())
        throw nb::python_error();
    nb::object generic = call(get(xmltext, state.names.text), {text.ptr()});
    nb::object native = nb::steal(substituted(text.ptr()));
    if (!native.is_valid())
        throw nb::python_error();
    return PyUnicode_CheckExact(generic.ptr()) &&
           PyUnicode_Compare(generic.ptr(), native.ptr()) == 0;
}

// The facts set_field relies on: every record class as it is, all of them
// assigning through _Record.__setattr__, and the globals that function reads
// for a value that is text without a forbidden code point, None, or any value
// of a time attribute: _search (xmltext's, checked by same_substitution),
// _set (object.__setattr__) and _RAW (a frozenset, so its contents stay).
bool record_field_facts(nb::handle records, nb::handle xmltext) {
    const Names &names = state.names;
    RecordFacts &f = state.records;
    nb::object base = attr_of(records, names._Record);
    PyObject *setattr =
        _PyType_Lookup(reinterpret_cast<PyTypeObject *>(base.ptr()), names.dunder_setattr);
    nb::object object_setattr = nb::steal(
        PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyBaseObject_Type), names.dunder_setattr));
    nb::object search = attr_of(records, names._search);
    if (!setattr || !object_setattr.is_valid() || !PyFunction_Check(setattr))
        return false;
    if (search.ptr() != attr_of(xmltext, names._search).ptr() ||
        attr_of(records, names._set).ptr() != object_setattr.ptr() ||
        !PyFrozenSet_CheckExact(attr_of(records, names._RAW).ptr()))
        return false;
    for (const RecordClass &c : f.classes) {
        guard::ClassGuard &g = f.field_classes.emplace_back();
        if (!c.type)
            continue;  // never found by set_field
        if (_PyType_Lookup(c.type, names.dunder_setattr) != setattr)
            return false;
        if (!g.record(c.type))
            throw nb::python_error();
    }
    PyObject *ns = PyModule_GetDict(records.ptr());
    if (!f.setattr_fn.record(setattr) || !f.search_binding.record_item(ns, names._search) ||
        !f.set_binding.record_item(ns, names._set) || !f.raw_binding.record_item(ns, names._RAW))
        throw nb::python_error();
    return true;
}

constexpr const char *kBuilderModules[] = {
    "kivra.dossil.records",
    "kivra.dossil.dom",
    "kivra.dossil.elements",
    "kivra.dossil.xmltext",
    "kivra.dossil.toplevel.dossil_top",
};

}  // namespace

void init() {
    const Names &names = state.names;
    RecordFacts &f = state.records;
    f.enabled = f.substitutes = false;
    if (!state.xml.enabled)
        return;
    try {
        nb::object records = kivra::import_module("kivra.dossil.records");
        nb::object dom = kivra::import_module("kivra.dossil.dom");
        nb::object top = kivra::import_module("kivra.dossil.toplevel.dossil_top");
        nb::object dossil = attr_of(top, names.Dossil);
        if (!PyType_Check(dossil.ptr()))
            return;
        auto *dossil_tp = reinterpret_cast<PyTypeObject *>(dossil.ptr());
        f.dossil_type = reinterpret_cast<PyTypeObject *>(dossil.release().ptr());
        f.dossil_campaign = slot_offset(dossil_tp, names.campaign);
        if (f.dossil_campaign < 0 || dossil_tp->tp_getattro != PyObject_GenericGetAttr)
            return;

        PyObject *dom_ns = PyModule_GetDict(dom.ptr());
        f.renderers = Py_NewRef(attr_of(dom, names._renderers).ptr());
        f.renderer_fn = Py_NewRef(attr_of(dom, names._renderer).ptr());
        f.no_attributes = Py_NewRef(attr_of(dom, names._NO_ATTRIBUTES).ptr());
        if (!PyDict_CheckExact(f.renderers) || !PyDict_CheckExact(f.no_attributes))
            return;
        // The namespace _make_renderer gives each renderer it generates.
        PyObject *ns_names[] = {names._make,    names._append,    names._NO_ATTRIBUTES,
                                names._field,   names._renderers, names._renderer,
                                names.datetime, names.timedelta,  names._value,
                                names._r,       names._runinfo};
        constexpr Py_ssize_t kNames = sizeof(ns_names) / sizeof(ns_names[0]);
        f.namespace_names = PyTuple_New(kNames);
        f.namespace_values = PyTuple_New(kNames);
        if (!f.namespace_names || !f.namespace_values)
            throw nb::python_error();
        for (Py_ssize_t i = 0; i < kNames; ++i) {
            PyObject *v = dict_peek(dom_ns, ns_names[i]);
            if (!v)
                return;
            PyTuple_SET_ITEM(f.namespace_names, i, Py_NewRef(ns_names[i]));
            PyTuple_SET_ITEM(f.namespace_values, i, Py_NewRef(v));
        }
        f.datetime_type = immutable_type(dom, names.datetime);
        f.timedelta_type = immutable_type(dom, names.timedelta);
        f.timezone_type = immutable_type(kivra::import_module("datetime"), names.timezone);
        nb::object open = attr_of(kivra::import_module("builtins"), names.open);
        if (!PyCFunction_Check(open.ptr()))
            return;
        f.open_fn = open.release().ptr();

        record_classes(records, attr_of(dom, names._make_renderer));
        nb::object xmltext = kivra::import_module("kivra.dossil.xmltext");
        f.substitutes = same_substitution(dom, xmltext);
        f.fields = f.substitutes && record_field_facts(records, xmltext);

        // Recorded last: making the reference renderers ran the builder's code.
        for (const char *name : kBuilderModules)
            if (!f.guards.add_module_code(kivra::import_module(name).ptr()))
                throw nb::python_error();
        f.enabled = true;
    } catch (nb::python_error &) {
        // Without its facts generate_xml always asks the builder for its tree.
        f.enabled = f.fields = false;
        f.guards.clear();
    }
    if (!f.enabled)
        f.fields = false;
}

guard::Outcome pretty(nb::handle self, nb::handle dossil) {
    RecordFacts &f = state.records;
    if (!f.enabled || !state.xml.enabled || !Py_IS_TYPE(dossil.ptr(), f.dossil_type) ||
        !f.guards.intact() || !state.xml.guards.intact() || PyDict_GET_SIZE(f.no_attributes) != 0 ||
        !plain_write(self.ptr())) {
        state.records_route.note_generic();
        return guard::Outcome::declined();
    }
    PyObject *campaign = slot(dossil.ptr(), f.dossil_campaign);
    const long levels = kivra::python_levels_remaining() - kRecursionMargin;
    guard::Outcome out = guard::run_fast([&] {
        if (!campaign || levels < 1)
            return guard::Outcome::declined();
        Walk walk(levels);
        if (!walk.root(campaign)) {
            PyErr_Clear();
            return guard::Outcome::declined();
        }
        // Text of ASCII only is its bytes: copied, not decoded.
        const auto size = static_cast<Py_ssize_t>(walk.w.out.size());
        PyObject *text = walk.w.non_ascii ? PyUnicode_DecodeUTF8(walk.w.out.data(), size, nullptr)
                                          : PyUnicode_New(size, 127);
        if (text && !walk.w.non_ascii)
            std::memcpy(PyUnicode_1BYTE_DATA(text), walk.w.out.data(), walk.w.out.size());
        if (!text) {
            PyErr_Clear();
            return guard::Outcome::declined();
        }
        guard::Outcome done = guard::Outcome::done(text);
        // The renderers generate_dom would have made, as it would make them.
        for (PyObject *cls : walk.pending()) {
            PyObject *r = PyObject_CallOneArg(f.renderer_fn, cls);
            guard::python_may_have_run();
            if (!r)
                return guard::Outcome::error();
            Py_DECREF(r);
        }
        return done;
    });
    if (out.is_declined())
        state.records_route.note_generic();
    else
        state.records_route.note_native();
    return out;
}

bool set_field(PyObject *record, PyObject *name, PyObject *value) {
    RecordFacts &f = state.records;
    if (!f.fields)
        return false;
    std::size_t i = 0;
    while (i < f.classes.size() && f.classes[i].type != Py_TYPE(record))
        ++i;
    if (i == f.classes.size() || !f.field_classes[i].unchanged() || !f.setattr_fn.unchanged() ||
        !f.search_binding.holds() || !f.set_binding.holds() || !f.raw_binding.holds()) {
        state.fields_route.note_generic();
        return false;
    }
    // __setattr__ keeps text without a forbidden code point, None, and any
    // value of a time attribute as they are: object.__setattr__ then stores
    // them in the slot. Anything else is made text, which may run Python code.
    bool kept = value == Py_None;
    if (PyUnicode_CheckExact(value)) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(value) < 0) {
            PyErr_Clear();
            state.fields_route.note_generic();
            return false;
        }
#endif
        const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
        const int kind = PyUnicode_KIND(value);
        const void *data = PyUnicode_DATA(value);
        kept = true;
        for (Py_ssize_t k = 0; kept && k < n; ++k)
            kept = !forbidden(PyUnicode_READ(kind, data, k));
    } else if (!kept) {
        const int raw = PySet_Contains(f.raw_binding.value(), name);
        if (raw < 0)
            PyErr_Clear();
        kept = raw > 0;
    }
    const Py_ssize_t offset = kept ? slot_offset(Py_TYPE(record), name) : -1;
    if (offset < 0) {
        state.fields_route.note_generic();
        return false;
    }
    PyObject **slot_ptr = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(record) + offset);
    PyObject *old = *slot_ptr;
    *slot_ptr = Py_NewRef(value);
    state.fields_route.note_native();
    Py_XDECREF(old);
    return true;
}

}  // namespace kivra::chronicle::xml_records
