// Native JSON writer of the results document.
//
// The generic route of dump_json is json.dumps(ReportHeader(node).as_dict(),
// cls=JSONDumper): the host's encoder, calling back into JSONDumper.default
// for every node, result, counter and time stamp. This writer produces the
// same text in one native pass over the same objects. It must be invisible:
//  - it starts only while every name and class the generic route goes
//    through is as recorded at import (JsonState);
//  - it follows the host encoder's rules, including its treatment of
//    str/int/float/list/tuple/dict subclasses and the copies it takes (a
//    node's to_report_data whole before any of it is written, a mapping's
//    items as the interpreter's encoder reads them);
//  - after every call that may run Python code (to_report_data, repr, str,
//    a property, a truth, items(), an iterator, an object's own attribute
//    lookup) it checks again what default() reads before relying on it, and
//    where a shortcut no longer applies it goes on by default()'s own rule,
//    or hands the value to the host's own machinery (PyMapping_Items, the C
//    encoder) so that each piece of that code runs as often as there;
//  - default() is called on a JSONDumper as the generic route made its own,
//    before anything was written;
//  - it declines (nullptr, no exception set) only while no Python code has
//    run; after that its errors are the generic route's (cycles, keys,
//    "not JSON serializable" included). Interruptions (exceptions that are
//    not Exception subclasses, such as KeyboardInterrupt) are always passed
//    on.
#include "json_fast.h"

#include <Python.h>
#include <datetime.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>

#include "../common/pyhelpers.h"
#include "../common/recursion.h"
#include "json_rules.h"
#include "node.h"
#include "report_pairs.h"
#include "state.h"
#include "values.h"

namespace kivra::campaign::fast {
namespace {

// ---------------------------------------------------------------------------
// What the generic route goes through, as bound at import

// The keyword defaults of json.dumps that give its default text.
struct KwDefault {
    const char *name;
    PyObject *expected;  // Py_True, Py_False or Py_None
    PyObject *key;       // interned by init_json
};
constexpr int kDumpsDefaults = 9;

struct Originals {
    bool ready = false;
    PyObject *json_module = nullptr;
    PyObject *dumps = nullptr;
    PyObject *dumps_code = nullptr;
    PyObject *dumps_kwdefaults = nullptr;
    KwDefault kwdefaults[kDumpsDefaults] = {
        {"skipkeys", nullptr, nullptr},  {"ensure_ascii", nullptr, nullptr},
        {"check_circular", nullptr, nullptr}, {"allow_nan", nullptr, nullptr},
        {"cls", nullptr, nullptr},       {"indent", nullptr, nullptr},
        {"separators", nullptr, nullptr}, {"default", nullptr, nullptr},
        {"sort_keys", nullptr, nullptr}};
    PyTypeObject *dumper = nullptr;   // JSONDumper
    PyTypeObject *encoder = nullptr;  // json.JSONEncoder
    PyTypeObject *node_meta = nullptr;  // the metaclass of the node classes
    PyObject *encoder_globals = nullptr;  // the json.encoder namespace
    PyObject *c_make_encoder = nullptr, *encode_ascii = nullptr;
    // json.JSONEncoder's __init__, encode and iterencode, and their code.
    static constexpr int kEncoderMethods = 3;
    PyObject *encoder_method_names[kEncoderMethods] = {};
    PyObject *encoder_methods[kEncoderMethods] = {};
    PyObject *encoder_codes[kEncoderMethods] = {};
    PyObject *report_base = nullptr, *test_result = nullptr, *result_counter = nullptr;
    PyObject *datetime = nullptr;
    // TestResult and ResultCounter report no other __class__ and derive from
    // no node class, so their exact instances need no isinstance() tests.
    bool plain_result_class = false, plain_counter_class = false;
    PyObject *object_class_descr = nullptr;  // object.__class__
    // dict's items as a subclass finds it along its MRO, and the host's
    // attribute lookup of a class that defines a Python __getattr__ (which
    // asks it only for names not found otherwise).
    PyObject *dict_items_descr = nullptr;
    getattrofunc getattr_hook = nullptr;
    PyObject *getattribute_name = nullptr;
    // The C encoder's TypeError for a list or tuple subclass that gives no
    // iterator (PySequence_Fast's message, which differs between versions).
    PyObject *sequence_message = nullptr;
    // What the generic route's JSONDumper holds: the attributes its __init__
    // set (a JSONDumper made at import) and its default as found then.
    PyObject *dumper_state = nullptr, *dumper_default = nullptr;
    // BaseException.add_note: from 3.14 on the C encoder notes on an error
    // each item and object it was writing, innermost first.
    PyObject *add_note = nullptr;
    const char *encoding_where = " while encoding a JSON object";
};

Originals orig;

bool kwdefaults_unchanged(PyObject *kwd) {
    if (!kwd || !PyDict_CheckExact(kwd) || PyDict_GET_SIZE(kwd) != kDumpsDefaults)
        return false;
    for (const KwDefault &d : orig.kwdefaults)
        if (guard::dict_peek(kwd, d.key) != d.expected)
            return false;
    return true;
}

// Everything the generic route would look up, checked at each call: the
// guards recorded at import (JsonState) and the metaclasses isinstance()
// asks.
bool metaclasses_plain() {
    return Py_IS_TYPE(orig.test_result, &PyType_Type) && Py_IS_TYPE(orig.result_counter, &PyType_Type) &&
           Py_IS_TYPE(orig.datetime, &PyType_Type) && Py_IS_TYPE(orig.report_base, orig.node_meta);
}

JsonState json_state;

// Whether looking up, on an object of this class, a name its class holds
// as a data descriptor (__class__, which isinstance() asks of an object that
// is no instance by its type) runs no code: the generic lookup, or the hook
// over it that asks a Python __getattr__ only for names not found.
bool plain_lookup(PyTypeObject *tp) {
    if (tp->tp_getattro == PyObject_GenericGetAttr)
        return true;
    if (!orig.getattr_hook || tp->tp_getattro != orig.getattr_hook)
        return false;
    PyObject *getattribute = _PyType_Lookup(tp, orig.getattribute_name);
    return getattribute && Py_IS_TYPE(getattribute, &PyWrapperDescr_Type) &&
           reinterpret_cast<PyWrapperDescrObject *>(getattribute)->d_wrapped ==
               reinterpret_cast<void *>(PyObject_GenericGetAttr);
}

// Whether a dict subclass's items, as the host encoder looks it up, is
// certainly dict's own method, found without running code: a plain lookup,
// dict's items along the MRO and no instance dictionary that could shadow
// it. The host's call of it then makes the plain copy of the dict's items.
bool plain_items(PyObject *dct) {
    PyTypeObject *tp = Py_TYPE(dct);
    if (!orig.dict_items_descr || tp->tp_dictoffset != 0)
        return false;
#ifdef Py_TPFLAGS_MANAGED_DICT
    if (PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT))
        return false;
#endif
    return plain_lookup(tp) && _PyType_Lookup(tp, names.items) == orig.dict_items_descr;
}

bool originals_intact() {
    return orig.ready && json_state.route_guards.intact() && json_state.dispatch_guards.intact() &&
           metaclasses_plain();
}


// The C encoder as JSONEncoder.iterencode makes it for json.dumps's
// defaults (a new reference, nullptr with an exception set).
PyObject *host_encoder(PyObject *markers, PyObject *default_fn) {
    return PyObject_CallFunction(orig.c_make_encoder, "OOOOssOOO", markers, default_fn, orig.encode_ascii, Py_None,
                                 ": ", ", ", Py_False, Py_False, Py_True);
}

// ---------------------------------------------------------------------------
// The writer

// Characters of a JSON string that the host's ensure_ascii encoder writes as
// they are: printable ASCII except the quote and the backslash.
struct SafeTable {
    bool safe[256];
    constexpr SafeTable() : safe() {
        for (int c = 0; c < 256; ++c)
            safe[c] = c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
    }
};
constexpr SafeTable kSafe;
constexpr char kHex[] = "0123456789abcdef";

class Writer {
public:
    // first_capacity: the text's first allocation (a whole document is
    // large, a single value mostly small).
    explicit Writer(size_t first_capacity = 1 << 16) : first_cap_(first_capacity) {
        bool document = first_capacity >= (1 << 16);
        active_.reserve(document ? 64 : 8);
        if (document)
            held_.reserve(256);
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    ~Writer() {
        // Levels and pairs still held here were left by a C++ exception
        // half way.
        for (size_t i = 0; i < active_.size(); ++i)
            Py_LeaveRecursiveCall();
        for (PyObject *o : held_)
            Py_DECREF(o);
        Py_XDECREF(text_);
        Py_XDECREF(encoder_);
        if (cache_)
            for (size_t i = 0; i < kCacheSlots; ++i)
                Py_XDECREF(cache_[i].str);
    }

    // false: declined (no exception) or failed (exception set). Once Python
    // code may have run (ran()), it never declines: it goes on by the generic
    // rule, and a failure is the exception the generic route raises.
    bool value(PyObject *o);
    bool ran() const { return ran_; }
    // The host encoder's notes on an error passing out of an item of a list
    // or mapping, or out of what default() gave for an object.
    bool noted_index(bool ok, PyObject *seq, Py_ssize_t i) {
        return ok || note("when serializing %T item %zd", seq, i);
    }
    bool noted_item(bool ok, PyObject *dct, PyObject *key) {
        return ok || note("when serializing %T item %R", dct, key);
    }
    // An item of the dict that default() builds.
    bool noted_dict_item(bool ok, PyObject *key) {
        return ok || note("when serializing dict item %R", key);
    }
    bool noted_object(bool ok, PyObject *o) { return ok || note("when serializing %T object", o); }
    template <typename... Args>
    bool note(const char *format, Args... args);
    bool put(const char *s, size_t n) {
        if (!reserve(n))
            return false;
        char *d = buf_ + len_;
        // Most pieces are short: two overlapping fixed-size moves (within the
        // piece) instead of a memcpy call.
        if (n >= 8 && n <= 16) {
            std::memcpy(d, s, 8);
            std::memcpy(d + n - 8, s + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::memcpy(d, s, 4);
            std::memcpy(d + n - 4, s + n - 4, 4);
        } else if (n < 4) {
            for (size_t i = 0; i < n; ++i)
                d[i] = s[i];
        } else {
            std::memcpy(d, s, n);
        }
        len_ += n;
        return true;
    }
    template <size_t N>
    bool lit(const char (&s)[N]) {
        return put(s, N - 1);
    }
    // The document, as a new reference.
    PyObject *finish() {
        if (!reserve(1) || PyUnicode_Resize(&text_, static_cast<Py_ssize_t>(len_)) < 0)
            return nullptr;
        PyObject *t = text_;
        text_ = nullptr;
        return t;
    }

private:
    // The text is written straight into an ASCII str, grown in place.
    bool reserve(size_t n) {
        if (cap_ - len_ >= n)
            return true;
        size_t cap = cap_ ? cap_ : first_cap_;
        while (cap - len_ < n)
            cap *= 2;
        if (!text_ ? !(text_ = PyUnicode_New(static_cast<Py_ssize_t>(cap), 127))
                   : PyUnicode_Resize(&text_, static_cast<Py_ssize_t>(cap)) < 0)
            return false;
        buf_ = static_cast<char *>(PyUnicode_DATA(text_));
        cap_ = cap;
        return true;
    }
    // Short strings recur (keys above all): their text is kept, keyed by the
    // object, which is held so that its address cannot be reused meanwhile.
    struct CachedText {
        PyObject *str;
        unsigned char len;
        char text[55];
    };
    static constexpr size_t kCacheSlots = 256;
    static constexpr Py_ssize_t kCachedLength = 24;
    bool escaped(PyObject *s);
    bool string(PyObject *s);
    bool integer(PyObject *o);
    bool whole(long long v) {
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        return put(tmp, static_cast<size_t>(r.ptr - tmp));
    }
    bool floating(double x);
    bool sequence(PyObject *seq);
    bool mapping(PyObject *dct);
    bool key(PyObject *k);
    bool other(PyObject *o);
    bool datetime(PyObject *o);
    bool result(PyObject *o);
    bool counter(PyObject *o);
    bool by_default(PyObject *o, bool base);
    bool by_host(PyObject *o);
    bool make_encoder();
    bool node_pairs(PyObject *o, const ReportPairs &pairs);
    bool write_default_value(PyObject *o, PyObject *v);
    bool pairs(PyObject *dct, PyObject *items);
    bool enter(PyObject *container);
    void leave() {
        active_.pop_back();
        Py_LeaveRecursiveCall();
    }
    // Python code may have run: from here on every guard is checked again
    // before it is relied on, and giving up is no longer allowed.
    void python_ran() {
        guard::python_may_have_run();
        ran_ = true;
        results_checked_ = counters_checked_ = dispatch_checked_ = false;
    }
    bool results_native() {
        if (!results_checked_) {
            results_native_ = values::result_readers_native();
            results_checked_ = true;
        }
        return results_native_;
    }
    bool counters_native() {
        if (!counters_checked_) {
            counters_native_ = values::counter_readers_native();
            counters_checked_ = true;
        }
        return counters_native_;
    }
    bool dispatch_native();

    bool ran_ = false;
    bool results_native_ = false, counters_native_ = false, dispatch_native_ = false;
    bool results_checked_ = false, counters_checked_ = false, dispatch_checked_ = false;
    PyObject *encoder_ = nullptr;  // a JSONDumper for the base default, made when needed
    const size_t first_cap_;
    PyObject *text_ = nullptr;
    char *buf_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    std::unique_ptr<CachedText[]> cache_;
    // Containers and objects being written, innermost last: meeting one
    // again is a cycle, which the host encoder reports as an error.
    std::vector<PyObject *> active_;
    // The (key, value) pairs of the mappings being written, held: the host
    // encoder writes a copy of the items, whatever the values' code does to
    // the mapping meanwhile.
    std::vector<PyObject *> held_;
    ReportPairs::Pool pairs_;
};

// Nesting deeper than this is left to the generic route: near the host's
// recursion limit only it can tell where the limit falls.
constexpr size_t kMaxDepth = 500;

// Adds a note to the error being raised, as the host encoder adds it, and
// answers false. Only errors the generic route raises are noted: before any
// Python code has run an error is left to the generic route to raise again.
// A note that cannot be added raises its own error, the first one as its
// context, as the host does.
template <typename... Args>
bool Writer::note(const char *format, Args... args) {
#if PY_VERSION_HEX >= 0x030E0000
    if (!ran_ || !orig.add_note || !PyErr_Occurred())
        return false;
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *text = PyUnicode_FromFormat(format, args...);
    PyObject *done = text ? PyObject_CallFunctionObjArgs(orig.add_note, exc, text, nullptr) : nullptr;
    Py_XDECREF(text);
    if (done) {
        Py_DECREF(done);
        PyErr_SetRaisedException(exc);
    } else {
        PyObject *failure = PyErr_GetRaisedException();
        PyException_SetContext(failure, exc);
        PyErr_SetRaisedException(failure);
    }
#else
    ((void)format, ..., (void)args);
#endif
    return false;
}

bool Writer::enter(PyObject *container) {
    // Before any Python code has run, the generic route can be left to tell
    // where the limit falls; afterwards only the recursion guard limits.
    if (!ran_ && active_.size() >= kMaxDepth)
        return false;
    for (PyObject *o : active_)
        if (o == container) {
            if (ran_)
                PyErr_SetString(PyExc_ValueError, "Circular reference detected");
            return false;
        }
    // One level of the shared recursion guard, left in leave().
    if (stack_nearly_exhausted()) {
        if (ran_)
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", orig.encoding_where);
        return false;
    }
    if (Py_EnterRecursiveCall(orig.encoding_where)) {
        if (!ran_)
            PyErr_Clear();
        return false;
    }
    try {
        active_.push_back(container);
    } catch (const std::bad_alloc &) {
        Py_LeaveRecursiveCall();
        throw;  // write_text makes it the MemoryError
    }
    return true;
}

bool Writer::string(PyObject *s) {
    // A single value mostly holds few strings: the cache would cost more
    // than it saves.
    if (!PyUnicode_CheckExact(s) || PyUnicode_GET_LENGTH(s) > kCachedLength || first_cap_ < (1 << 16))
        return escaped(s);
    if (!cache_) {
        cache_.reset(new (std::nothrow) CachedText[kCacheSlots]());
        if (!cache_)
            return escaped(s);
    }
    CachedText &c = cache_[(reinterpret_cast<uintptr_t>(s) >> 4) % kCacheSlots];
    if (c.str == s)
        return put(c.text, c.len);
    const size_t start = len_;
    if (!escaped(s))
        return false;
    const size_t n = len_ - start;
    if (n <= sizeof c.text) {
        Py_INCREF(s);
        Py_XSETREF(c.str, s);
        c.len = static_cast<unsigned char>(n);
        std::memcpy(c.text, buf_ + start, n);
    }
    return true;
}

bool Writer::escaped(PyObject *s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0)
        return false;
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    // Worst case: every character an escape, astral ones as two.
    const size_t per_char = kind == PyUnicode_4BYTE_KIND ? 12 : 6;
    if (!reserve(static_cast<size_t>(n) * per_char + 2))
        return false;
    char *out = buf_ + len_;
    *out++ = '"';
    auto escape = [&out](Py_UCS4 c) {
        switch (c) {
        case '"': *out++ = '\\'; *out++ = '"'; return;
        case '\\': *out++ = '\\'; *out++ = '\\'; return;
        case '\n': *out++ = '\\'; *out++ = 'n'; return;
        case '\r': *out++ = '\\'; *out++ = 'r'; return;
        case '\t': *out++ = '\\'; *out++ = 't'; return;
        case '\b': *out++ = '\\'; *out++ = 'b'; return;
        case '\f': *out++ = '\\'; *out++ = 'f'; return;
        default: break;
        }
        auto u16 = [&out](Py_UCS4 v) {
            out[0] = '\\';
            out[1] = 'u';
            out[2] = kHex[(v >> 12) & 0xf];
            out[3] = kHex[(v >> 8) & 0xf];
            out[4] = kHex[(v >> 4) & 0xf];
            out[5] = kHex[v & 0xf];
            out += 6;
        };
        if (c >= 0x10000) {
            Py_UCS4 v = c - 0x10000;
            u16(0xd800 | ((v >> 10) & 0x3ff));
            u16(0xdc00 | (v & 0x3ff));
        } else {
            u16(c);
        }
    };
    if (kind == PyUnicode_1BYTE_KIND) {
        const Py_UCS1 *p = static_cast<const Py_UCS1 *>(data);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS1 c = p[i];
            if (kSafe.safe[c])
                *out++ = static_cast<char>(c);
            else
                escape(c);
        }
    } else if (kind == PyUnicode_2BYTE_KIND) {
        const Py_UCS2 *p = static_cast<const Py_UCS2 *>(data);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS2 c = p[i];
            if (c < 0x80 && kSafe.safe[c])
                *out++ = static_cast<char>(c);
            else
                escape(c);
        }
    } else {
        const Py_UCS4 *p = static_cast<const Py_UCS4 *>(data);
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = p[i];
            if (c < 0x80 && kSafe.safe[c])
                *out++ = static_cast<char>(c);
            else
                escape(c);
        }
    }
    *out++ = '"';
    len_ = static_cast<size_t>(out - buf_);
    return true;
}

// int.__repr__, which the host encoder uses for int and its subclasses.
bool Writer::integer(PyObject *o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred())
        return false;
    if (!overflow)
        return whole(v);
    PyObject *text = PyLong_Type.tp_repr(o);
    if (!text)
        return false;
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(text, &n);
    bool ok = s && put(s, static_cast<size_t>(n));
    Py_DECREF(text);
    return ok;
}

// float.__repr__ (the shortest text that reads back as the same float, in
// exponent form below 1e-4 and from 1e16 up), and the encoder's words for
// the non-finite values.
bool Writer::floating(double x) {
    if (!std::isfinite(x)) {
        if (x > 0)
            return lit("Infinity");
        if (x < 0)
            return lit("-Infinity");
        return lit("NaN");
    }
    char sci[32];
    auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    const char *p = sci, *end = r.ptr;
    char digits[20];
    int nd = 0;
    bool negative = *p == '-';
    if (negative)
        ++p;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.')
            digits[nd++] = *p;
    // p is at 'e', then a sign and at least two digits.
    int exp = 0;
    for (const char *e = p + 2; e < end; ++e)
        exp = exp * 10 + (*e - '0');
    if (p[1] == '-')
        exp = -exp;
    int decpt = exp + 1;
    if (decpt <= -4 || decpt > 16)
        return put(sci, static_cast<size_t>(end - sci));  // d[.ddd]e(+|-)XX already
    char out[40];
    char *q = out;
    if (negative)
        *q++ = '-';
    if (decpt <= 0) {
        *q++ = '0';
        *q++ = '.';
        for (int i = 0; i < -decpt; ++i)
            *q++ = '0';
        std::memcpy(q, digits, static_cast<size_t>(nd));
        q += nd;
    } else if (decpt < nd) {
        std::memcpy(q, digits, static_cast<size_t>(decpt));
        q += decpt;
        *q++ = '.';
        std::memcpy(q, digits + decpt, static_cast<size_t>(nd - decpt));
        q += nd - decpt;
    } else {
        std::memcpy(q, digits, static_cast<size_t>(nd));
        q += nd;
        for (int i = nd; i < decpt; ++i)
            *q++ = '0';
        *q++ = '.';
        *q++ = '0';
    }
    return put(out, static_cast<size_t>(q - out));
}

bool Writer::value(PyObject *o) {
    if (o == Py_None)
        return lit("null");
    if (o == Py_True)
        return lit("true");
    if (o == Py_False)
        return lit("false");
    if (PyUnicode_Check(o))
        return string(o);
    if (PyLong_Check(o))
        return integer(o);
    if (PyFloat_Check(o))
        return floating(PyFloat_AS_DOUBLE(o));
    // Deeper than the writer goes once Python code has run: the host
    // encoder writes the rest, and tells where its limit falls.
    if (ran_ && active_.size() >= kMaxDepth)
        return by_host(o);
    if (PyList_Check(o) || PyTuple_Check(o))
        return sequence(o);
    if (PyDict_Check(o))
        return mapping(o);
    return other(o);
}

bool Writer::sequence(PyObject *seq) {
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) {
        // The host encoder writes a list made by the subclass's iterator
        // (PySequence_Fast): the list is made from the iterator alone, so a
        // length the subclass reports of itself is never asked.
        getiterfunc base_iter = PyList_Check(seq) ? PyList_Type.tp_iter : PyTuple_Type.tp_iter;
        if (Py_TYPE(seq)->tp_iter != base_iter)
            python_ran();
        PyObject *it = PyObject_GetIter(seq);
        if (!it && orig.sequence_message && PyErr_ExceptionMatches(PyExc_TypeError))
            PyErr_SetObject(PyExc_TypeError, orig.sequence_message);
        PyObject *copy = it ? PySequence_List(it) : nullptr;
        Py_XDECREF(it);
        if (!copy)
            return false;
        Py_ssize_t n = PyList_GET_SIZE(copy);
        bool ok;
        if (n == 0) {
            ok = lit("[]");
        } else if ((ok = enter(seq))) {
            ok = lit("[");
            for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(copy); ++i) {
                PyObject *item = Py_NewRef(PyList_GET_ITEM(copy, i));
                ok = (i == 0 || lit(", ")) && noted_index(value(item), seq, i);
                Py_DECREF(item);
            }
            ok = ok && lit("]");
            leave();
        }
        Py_DECREF(copy);
        return ok;
    }
    const bool is_list = PyList_Check(seq);
    Py_ssize_t n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
    if (n == 0)
        return lit("[]");
    if (!enter(seq))
        return false;
    bool ok = lit("[");
    // The size is read afresh each turn (writing an item may run code that
    // changes the list), and each item is held while it is written.
    for (Py_ssize_t i = 0; ok; ++i) {
        n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
        if (i >= n)
            break;
        PyObject *item = is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
        Py_INCREF(item);
        ok = (i == 0 || lit(", ")) && noted_index(value(item), seq, i);
        Py_DECREF(item);
    }
    ok = ok && lit("]");
    leave();
    return ok;
}

bool Writer::key(PyObject *k) {
    if (PyUnicode_Check(k))
        return string(k);
    if (PyFloat_Check(k))
        return lit("\"") && floating(PyFloat_AS_DOUBLE(k)) && lit("\"");
    if (k == Py_True)
        return lit("\"true\"");
    if (k == Py_False)
        return lit("\"false\"");
    if (k == Py_None)
        return lit("\"null\"");
    if (PyLong_Check(k))
        return lit("\"") && integer(k) && lit("\"");
    // The host encoder's TypeError for other keys (left to it while it can
    // still raise it itself).
    if (ran_)
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                     Py_TYPE(k)->tp_name);
    return false;
}

bool Writer::mapping(PyObject *dct) {
    if (PyDict_GET_SIZE(dct) == 0)
        return lit("{}");
    // The host encoder marks the mapping before it asks a subclass for its
    // items: a cycle is found before any of the subclass's code runs.
    if (!enter(dct))
        return false;
    const bool exact = PyDict_CheckExact(dct);
    bool ok;
#if PY_VERSION_HEX >= 0x030C0000
    if (exact) {
        // From 3.12 on the host encoder walks an exact dict itself, live: a
        // key removed meanwhile is not written, one added may be.
        ok = lit("{");
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool first = true;
        while (ok && PyDict_Next(dct, &pos, &k, &v)) {
            Py_INCREF(k);
            Py_INCREF(v);
            ok = (first || lit(", ")) && key(k) && lit(": ") && noted_item(value(v), dct, k);
            first = false;
            Py_DECREF(k);
            Py_DECREF(v);
        }
        ok = ok && lit("}");
        leave();
        return ok;
    }
#endif
    if (exact || plain_items(dct)) {
        // The copy the host encoder takes (PyMapping_Items), as held pairs
        // (room made first: no reference is taken that is not kept).
        const size_t base = held_.size();
        const size_t need = base + 2 * static_cast<size_t>(PyDict_GET_SIZE(dct));
        if (held_.capacity() < need)
            held_.reserve(std::max(need, 2 * held_.capacity()));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(dct, &pos, &k, &v)) {
            held_.push_back(Py_NewRef(k));
            held_.push_back(Py_NewRef(v));
        }
        ok = lit("{");
        for (size_t i = base; ok && i < held_.size(); i += 2)
            ok = (i == base || lit(", ")) && key(held_[i]) && lit(": ") &&
                 noted_item(value(held_[i + 1]), dct, held_[i]);
        ok = ok && lit("}");
        for (size_t i = base; i < held_.size(); ++i)
            Py_DECREF(held_[i]);
        held_.resize(base);
    } else {
        // The host's own call: one lookup of items, one call, its result
        // made a list (with the host's errors for what is no iterable), each
        // item then checked for a pair by pairs().
        python_ran();
        PyObject *items = PyMapping_Items(dct);
        ok = items && pairs(dct, items);
        Py_XDECREF(items);
    }
    leave();
    return ok;
}

// The items of a mapping as the host encoder writes them: a list of pairs.
bool Writer::pairs(PyObject *dct, PyObject *items) {
    bool ok = lit("{");
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items); ++i) {
        PyObject *item = Py_NewRef(PyList_GET_ITEM(items, i));
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
            ok = false;
        } else {
            ok = (i == 0 || lit(", ")) && key(PyTuple_GET_ITEM(item, 0)) && lit(": ") &&
                 noted_item(value(PyTuple_GET_ITEM(item, 1)), dct, PyTuple_GET_ITEM(item, 0));
        }
        Py_DECREF(item);
    }
    return ok && lit("}");
}

// Whether the classes JSONDumper.default tests against are still the ones
// recorded at import, so that exact instances may be told by their class.
bool Writer::dispatch_native() {
    if (!dispatch_checked_) {
        // default() tests a result against the node class first, and a
        // counter against both classes before it: each failed test asks the
        // object for its __class__, by its class's own lookup.
        auto *test_result = reinterpret_cast<PyTypeObject *>(orig.test_result);
        auto *result_counter = reinterpret_cast<PyTypeObject *>(orig.result_counter);
        dispatch_native_ = json_state.dispatch_guards.intact() && metaclasses_plain() &&
                           (!orig.plain_result_class ||
                            (_PyType_Lookup(test_result, names.dunder_class) == orig.object_class_descr &&
                             plain_lookup(test_result))) &&
                           (!orig.plain_counter_class ||
                            (_PyType_Lookup(result_counter, names.dunder_class) == orig.object_class_descr &&
                             plain_lookup(result_counter)));
        dispatch_checked_ = true;
    }
    return dispatch_native_;
}

// The objects the encoder hands to JSONDumper.default, in its order of tests.
bool Writer::other(PyObject *o) {
    enum class Kind { kNode, kResult, kCounter, kDatetime, kException, kGeneric } kind = Kind::kGeneric;
    PyTypeObject *tp = Py_TYPE(o);
    auto *report_base = reinterpret_cast<PyTypeObject *>(orig.report_base);
    auto *test_result = reinterpret_cast<PyTypeObject *>(orig.test_result);
    auto *result_counter = reinterpret_cast<PyTypeObject *>(orig.result_counter);
    auto *datetime_type = reinterpret_cast<PyTypeObject *>(orig.datetime);
    if (!dispatch_native()) {
        if (!ran_)
            return false;
    } else if (tp == datetime_type) {
        // The usual objects by their exact class: none of these is a subclass
        // of a class tested before it, and none reports another __class__.
        kind = Kind::kDatetime;
    } else if (tp == Section_Type || tp == Task_Type || tp == Plugin_Type || tp == Campaign_Type) {
        kind = Kind::kNode;
    } else if (tp == test_result && orig.plain_result_class) {
        kind = Kind::kResult;
    } else if (tp == result_counter && orig.plain_counter_class) {
        kind = Kind::kCounter;
    } else if (_PyType_Lookup(tp, names.dunder_class) != orig.object_class_descr) {
        // isinstance() would believe the __class__ it reports.
        if (!ran_)
            return false;
    } else if (PyObject_TypeCheck(o, report_base)) {
        kind = Kind::kNode;
    } else if (!plain_lookup(tp)) {
        // The tests default() makes before it finds the class ask the object
        // for its __class__ by a lookup of its own: default() itself then.
        if (!ran_)
            return false;
    } else if (PyObject_TypeCheck(o, test_result)) {
        kind = Kind::kResult;
    } else if (PyObject_TypeCheck(o, result_counter)) {
        kind = Kind::kCounter;
    } else if (PyObject_TypeCheck(o, datetime_type)) {
        kind = Kind::kDatetime;
    } else if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(PyExc_Exception))) {
        kind = Kind::kException;
    } else if (!ran_) {
        return false;  // the base default's TypeError, raised by the generic route
    }
    if (!enter(o))
        return false;
    bool ok = false;
    switch (kind) {
    case Kind::kNode: {
        // to_report_data() is taken whole before any of it is written, as
        // default() hands it to the encoder; it may run code (VALUE_IGNORE's
        // comparisons, a subclass's own method).
        ReportPairs &pairs = pairs_.enter();
        bool ran = false;
        guard::Outcome r = pairs.collect(o, ran);
        // The guards are checked again only when code may have run (or will:
        // the generic to_report_data).
        if (ran || !r.is_done())
            python_ran();
        if (r.is_done()) {
            ok = node_pairs(o, pairs);
        } else if (r.is_declined()) {
            PyObject *data = PyObject_CallMethodNoArgs(o, names.to_report_data);
            ok = data && write_default_value(o, data);
            Py_XDECREF(data);
        }
        pairs_.leave();
        break;
    }
    case Kind::kResult:
        ok = result(o);
        break;
    case Kind::kCounter:
        ok = counter(o);
        break;
    case Kind::kDatetime:
        ok = datetime(o);
        break;
    case Kind::kException: {
        PyObject *text = PyObject_Repr(o);
        python_ran();
        ok = text && write_default_value(o, text);
        Py_XDECREF(text);
        break;
    }
    case Kind::kGeneric:
        ok = by_default(o, false);
        break;
    }
    leave();
    return ok;
}

// The native to_report_data's entries, as the encoder writes the dictionary
// (one level deeper); none: the empty dictionary is falsy, default() raises.
bool Writer::node_pairs(PyObject *o, const ReportPairs &pairs) {
    if (pairs.size() == 0)
        return by_default(o, true);
    RecursionGuard level(orig.encoding_where);
    if (!level.ok())
        return false;
    bool ok = lit("{");
    for (std::size_t i = 0; ok && i < pairs.size(); ++i) {
        ok = (i == 0 || lit(", ")) && key(pairs.key(i)) && lit(": ") &&
             noted_dict_item(value(pairs.value(i)), pairs.key(i));
        if (!ok)
            return noted_object(false, o);
    }
    return ok && lit("}");
}

// What default() does with the value a rule gave: a truthy one is written,
// anything else goes to the base class's default, which raises.
bool Writer::write_default_value(PyObject *o, PyObject *v) {
    int truth = PyDict_CheckExact(v) ? PyDict_GET_SIZE(v) != 0 : PyObject_IsTrue(v);
    if (truth < 0)
        return false;
    if (!truth)
        return by_default(o, true);
    return noted_object(value(v), o);
}

// The JSONDumper default() is called on: the generic route made its own
// before anything was written, so this one is made as that one was then,
// without running __init__ now (code a hook may have changed meanwhile).
bool Writer::make_encoder() {
    if (encoder_)
        return true;
    PyObject *args = PyTuple_New(0);
    PyObject *enc = args ? PyBaseObject_Type.tp_new(orig.dumper, args, nullptr) : nullptr;
    Py_XDECREF(args);
    PyObject *attrs = enc ? PyObject_GenericGetDict(enc, nullptr) : nullptr;
    bool ok = attrs && PyDict_Update(attrs, orig.dumper_state) == 0;
    Py_XDECREF(attrs);
    if (!ok) {
        Py_XDECREF(enc);
        return false;
    }
    encoder_ = enc;
    return true;
}

// o written by the host's C encoder, made as JSONEncoder.iterencode makes it
// for json.dumps's defaults, its markers holding what is being written.
bool Writer::by_host(PyObject *o) {
    python_ran();
    if (!make_encoder())
        return false;
    PyObject *markers = PyDict_New();
    bool ok = markers != nullptr;
    for (std::size_t i = 0; ok && i < active_.size(); ++i) {
        PyObject *id = PyLong_FromVoidPtr(active_[i]);
        ok = id && PyDict_SetItem(markers, id, active_[i]) == 0;
        Py_XDECREF(id);
    }
    // The generic route's encoder calls the default it was given at its
    // start, whatever the class's is by now.
    descrgetfunc bind = Py_TYPE(orig.dumper_default)->tp_descr_get;
    PyObject *fn = !ok ? nullptr
                   : bind ? bind(orig.dumper_default, encoder_, reinterpret_cast<PyObject *>(orig.dumper))
                          : Py_NewRef(orig.dumper_default);
    PyObject *encode = ok && fn ? host_encoder(markers, fn) : nullptr;
    PyObject *chunks = encode ? PyObject_CallFunction(encode, "On", o, static_cast<Py_ssize_t>(0)) : nullptr;
    PyObject *empty = chunks ? PyUnicode_FromStringAndSize("", 0) : nullptr;
    PyObject *text = empty ? PyUnicode_Join(empty, chunks) : nullptr;
    ok = text && PyUnicode_IS_ASCII(text) && put(static_cast<const char *>(PyUnicode_DATA(text)),
                                                  static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
    if (text && !PyUnicode_IS_ASCII(text))
        PyErr_SetString(PyExc_SystemError, "the host encoder wrote other than ASCII");
    Py_XDECREF(text);
    Py_XDECREF(empty);
    Py_XDECREF(chunks);
    Py_XDECREF(encode);
    Py_XDECREF(fn);
    Py_XDECREF(markers);
    return ok;
}

// JSONDumper.default itself (base false) for what the native rules above do
// not cover, or the base class's default (base true: the host's "not JSON
// serializable"), called on a JSONDumper made for the purpose.
bool Writer::by_default(PyObject *o, bool base) {
    python_ran();
    if (!make_encoder())
        return false;
    PyObject *v = base ? rules::json_base_default(encoder_, o) : rules::json_default(encoder_, o);
    bool ok = v && noted_object(value(v), o);
    Py_XDECREF(v);
    return ok;
}

// {"value": ..., "reason": ... if truthy, "data": ... if truthy}; every
// attribute is read before anything is written, as default() builds the
// mapping first, and in its order: value, reason, reason's truth, data.
bool Writer::result(PyObject *o) {
    PyObject *v = nullptr, *reason = nullptr, *data = nullptr;
    // The framework's properties only return their slots.
    bool from_slots = results_native() && values::result_slots(o, &v, &reason, &data);
    if (!from_slots) {
        python_ran();
        v = PyObject_GetAttr(o, names.value);
        reason = v ? PyObject_GetAttr(o, names.reason) : nullptr;
    }
    // The reason's own truth may run code, which may fail, or change what
    // the data slot holds: the data is then read afresh, by the property.
    int has_reason = -1;
    bool truth_ran = false;
    if (reason) {
        truth_ran = reason != Py_None && !PyUnicode_CheckExact(reason);
        if (truth_ran)
            python_ran();
        has_reason = PyObject_IsTrue(reason);
    }
    if (has_reason >= 0 && (!from_slots || truth_ran)) {
        Py_XDECREF(data);
        python_ran();
        data = PyObject_GetAttr(o, names.data);
    }
    int has_data = -1;
    if (has_reason >= 0 && data) {
        if (data != Py_None && !PyDict_CheckExact(data))
            python_ran();
        has_data = PyObject_IsTrue(data);
    }
    bool ok = has_data >= 0;
    if (ok) {
        ok = lit("{\"value\": ") && noted_dict_item(value(v), names.value) &&
             (!has_reason || (lit(", \"reason\": ") && noted_dict_item(value(reason), names.reason))) &&
             (!has_data || (lit(", \"data\": ") && noted_dict_item(value(data), names.data))) && lit("}");
        ok = noted_object(ok, o);
    }
    Py_XDECREF(v);
    Py_XDECREF(reason);
    Py_XDECREF(data);
    return ok;
}


bool same_text(PyObject *a, PyObject *b) {
    return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0);
}

// A copy of the counter's data with "total" and then "success_rate" set.
bool Writer::counter(PyObject *o) {
    // Only the recorded class's data is certainly its slot; a subclass's or a
    // changed class's may be a property, whose code runs (and may fail) here.
    const bool plain = counters_native() && Py_IS_TYPE(o, reinterpret_cast<PyTypeObject *>(orig.result_counter));
    if (!plain)
        python_ran();
    PyObject *data = PyObject_GetAttr(o, names.data);
    if (!data)
        return false;
    long long total;
    double rate;
    bool ok;
    if (plain && values::native_totals(o, data, &total, &rate)) {
        // The copy, written as it would be: existing keys keep their place.
        // Its values are plain scalars: writing them runs no code.
        ok = lit("{");
        bool first = true, seen_total = false, seen_rate = false;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (ok && PyDict_Next(data, &pos, &k, &v)) {
            ok = (first || lit(", ")) && string(k) && lit(": ");
            first = false;
            if (!ok)
                break;
            if (!seen_total && same_text(k, names.total)) {
                seen_total = true;
                ok = whole(total);
            } else if (!seen_rate && same_text(k, names.success_rate)) {
                seen_rate = true;
                ok = floating(rate);
            } else {
                ok = noted_dict_item(value(v), k);
            }
        }
        if (ok && !seen_total)
            ok = (first || lit(", ")) && lit("\"total\": ") && whole(total);
        if (ok && !seen_rate)
            ok = lit(", \"success_rate\": ") && floating(rate);
        ok = noted_object(ok && lit("}"), o);
    } else {
        // data.copy(), then the two properties, as default() does.
        python_ran();
        PyObject *copy = PyDict_CheckExact(data) ? PyDict_Copy(data) : PyObject_CallMethodNoArgs(data, names.copy);
        ok = copy != nullptr;
        PyObject *keys[2] = {names.total, names.success_rate};
        for (int i = 0; ok && i < 2; ++i) {
            PyObject *item = PyObject_GetAttr(o, keys[i]);
            ok = item && PyObject_SetItem(copy, keys[i], item) == 0;
            Py_XDECREF(item);
        }
        ok = ok && write_default_value(o, copy);
        Py_XDECREF(copy);
    }
    Py_DECREF(data);
    return ok;
}

bool Writer::datetime(PyObject *o) {
    if (Py_IS_TYPE(o, PyDateTimeAPI->DateTimeType) && PyDateTime_DATE_GET_TZINFO(o) == Py_None) {
        // str() of a naive datetime: ISO date and time joined by a blank,
        // microseconds only when not zero.
        char tmp[40];
        char *q = tmp;
        auto digits = [&q](int v, int width) {
            for (int i = width - 1; i >= 0; --i, v /= 10)
                q[i] = static_cast<char>('0' + v % 10);
            q += width;
        };
        *q++ = '"';
        digits(PyDateTime_GET_YEAR(o), 4);
        *q++ = '-';
        digits(PyDateTime_GET_MONTH(o), 2);
        *q++ = '-';
        digits(PyDateTime_GET_DAY(o), 2);
        *q++ = ' ';
        digits(PyDateTime_DATE_GET_HOUR(o), 2);
        *q++ = ':';
        digits(PyDateTime_DATE_GET_MINUTE(o), 2);
        *q++ = ':';
        digits(PyDateTime_DATE_GET_SECOND(o), 2);
        if (int us = PyDateTime_DATE_GET_MICROSECOND(o)) {
            *q++ = '.';
            digits(us, 6);
        }
        *q++ = '"';
        return put(tmp, static_cast<size_t>(q - tmp));
    }
    PyObject *text = PyObject_Str(o);
    python_ran();
    bool ok = text && write_default_value(o, text);
    Py_XDECREF(text);
    return ok;
}


// ---------------------------------------------------------------------------
// Set-up

PyObject *interned(const char *text) { return PyUnicode_InternFromString(text); }

// A strong reference kept for the process lifetime (the module is never
// unloaded), like the module's interned names.
PyObject *keep(PyObject *o) { return Py_XNewRef(o); }

bool only_names(PyTypeObject *tp, std::initializer_list<const char *> allowed) {
    PyObject *d = tp->tp_dict;
    if (!d || !PyDict_Check(d))
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) {
        const char *name = PyUnicode_Check(k) ? PyUnicode_AsUTF8(k) : nullptr;
        if (!name)
            return false;
        bool found = false;
        for (const char *a : allowed)
            found = found || std::strcmp(a, name) == 0;
        if (!found)
            return false;
    }
    return true;
}

bool class_attr_is(PyTypeObject *tp, const char *name, const char *text) {
    PyObject *key = interned(name);
    PyObject *v = key ? _PyType_Lookup(tp, key) : nullptr;
    Py_XDECREF(key);
    return v && PyUnicode_CheckExact(v) && PyUnicode_CompareWithASCIIString(v, text) == 0;
}


// The guards of what record_originals found as the writer knows it (see
// JsonState). False with an exception set when one cannot be recorded.
bool record_guards() {
    const Originals &o = orig;
    guard::GuardSet &route = json_state.route_guards, &dispatch = json_state.dispatch_guards;
    PyObject *g = module_dict;
    // json.dumps with its keyword defaults, JSONDumper on json.JSONEncoder
    // with the code of its methods, the C encoder and its string escaper,
    // ReportHeader.
    if (!route.add_item(g, names.g_json) || !route.add_item(PyModule_GetDict(o.json_module), names.dumps) ||
        !route.add_function(o.dumps) || !route.add_contents(o.dumps_kwdefaults))
        return false;
    if (!route.add_item(g, names.g_JSONDumper) || !route.add_class(o.dumper) || !route.add_class_code(o.encoder))
        return false;
    if (!route.add_item(o.encoder_globals, names.c_make_encoder) || !route.add_item(o.encoder_globals, names.encode_basestring_ascii))
        return false;
    if (!route.add_item(g, names.g_ReportHeader) || !route.add_class(ReportHeader_Type)) return false;
    // What JSONDumper.default reads at each call: also checked again after
    // Python code has run in the middle of a document.
    for (PyObject *name : {names.g_ReportObjectBase, names.g_TestResult, names.g_ResultCounter, names.g_datetime})
        if (!dispatch.add_item(g, name)) return false;
    return dispatch.add_class(o.node_meta) != nullptr;
}

// The C encoder's message for a list subclass without an iterator, as it
// raises it for one made for the purpose. Without it (a host whose encoder
// answers otherwise) the iterator's own error is passed on: only that
// message would differ, where the writer staying off would cost every
// document.
void record_sequence_message() {
    PyObject *cls = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(O){sO}", "probe",
                                          reinterpret_cast<PyObject *>(&PyList_Type), "__iter__", Py_None);
    PyObject *instance = cls ? PyObject_CallNoArgs(cls) : nullptr;
    PyObject *markers = instance ? PyDict_New() : nullptr;
    PyObject *encode = markers ? host_encoder(markers, orig.encode_ascii) : nullptr;
    PyObject *chunks = encode ? PyObject_CallFunction(encode, "On", instance, static_cast<Py_ssize_t>(0)) : nullptr;
    if (!chunks && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyObject *error = fetch_exception();
        orig.sequence_message = error ? PyObject_Str(error) : nullptr;
        Py_XDECREF(error);
        if (orig.sequence_message && !PyUnicode_Check(orig.sequence_message))
            Py_CLEAR(orig.sequence_message);
    }
    PyErr_Clear();
    Py_XDECREF(chunks);
    Py_XDECREF(encode);
    Py_XDECREF(markers);
    Py_XDECREF(instance);
    Py_XDECREF(cls);
}

// A JSONDumper as json.dumps makes it with its defaults, while its code is
// the one recorded: its attributes, and its default.
bool record_dumper() {
    PyObject *dumper = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(orig.dumper));
    PyObject *attrs = dumper ? PyObject_GenericGetDict(dumper, nullptr) : nullptr;
    orig.dumper_state = attrs ? PyDict_Copy(attrs) : nullptr;
    Py_XDECREF(attrs);
    Py_XDECREF(dumper);
    PyObject *name = orig.dumper_state ? interned("default") : nullptr;
    orig.dumper_default = name ? keep(_PyType_Lookup(orig.dumper, name)) : nullptr;
    Py_XDECREF(name);
    return orig.dumper_default != nullptr;
}

// What plain_items compares with. The __getattr__ hook is read off a dict
// subclass made for the purpose (any object will do as its __getattr__: the
// class is only looked at, never used).
bool record_dict_lookup() {
    Originals &o = orig;
    if (!(o.getattribute_name = interned("__getattribute__")))
        return false;
    o.dict_items_descr = keep(_PyType_Lookup(&PyDict_Type, names.items));
    if (!o.dict_items_descr)
        return false;
    PyObject *probe = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(O){sO}",
                                            "probe", reinterpret_cast<PyObject *>(&PyDict_Type), "__getattr__",
                                            Py_None);
    if (!probe)
        return false;
    getattrofunc hook = reinterpret_cast<PyTypeObject *>(probe)->tp_getattro;
    if (hook != PyObject_GenericGetAttr && hook != PyDict_Type.tp_getattro)
        o.getattr_hook = hook;
    Py_DECREF(probe);
    return true;
}

// Records the originals; false when anything is not as the writer knows it.
bool record_originals() {
    Originals &o = orig;
    for (KwDefault &d : o.kwdefaults)
        if (!(d.key = interned(d.name)))
            return false;
    const char *method_names[Originals::kEncoderMethods] = {"__init__", "encode", "iterencode"};
    for (int i = 0; i < Originals::kEncoderMethods; ++i)
        if (!(o.encoder_method_names[i] = interned(method_names[i])))
            return false;
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
        return false;

    // json and json.dumps with its default keywords.
    PyObject *g = module_dict;
    o.json_module = keep(guard::dict_peek(g, names.g_json));
    if (!o.json_module || !Py_IS_TYPE(o.json_module, &PyModule_Type))
        return false;
    o.dumps = keep(guard::dict_peek(PyModule_GetDict(o.json_module), names.dumps));
    if (!o.dumps || !PyFunction_Check(o.dumps) || PyFunction_GET_DEFAULTS(o.dumps))
        return false;
    o.dumps_code = keep(PyFunction_GET_CODE(o.dumps));
    o.dumps_kwdefaults = keep(PyFunction_GET_KW_DEFAULTS(o.dumps));
    PyObject *expected[kDumpsDefaults] = {Py_False, Py_True, Py_True, Py_True, Py_None,
                                          Py_None,  Py_None, Py_None, Py_False};
    for (int i = 0; i < kDumpsDefaults; ++i)
        o.kwdefaults[i].expected = expected[i];
    if (!kwdefaults_unchanged(o.dumps_kwdefaults))
        return false;

    // JSONDumper: json.JSONEncoder with default() and nothing else.
    PyObject *dumper = guard::dict_peek(g, names.g_JSONDumper);
    if (!dumper || !Py_IS_TYPE(dumper, &PyType_Type))
        return false;
    o.dumper = reinterpret_cast<PyTypeObject *>(keep(dumper));
    PyObject *encoder = PyObject_GetAttrString(o.json_module, "JSONEncoder");
    if (!encoder)
        return false;
    o.encoder = reinterpret_cast<PyTypeObject *>(encoder);
    if (o.dumper->tp_base != o.encoder || !Py_IS_TYPE(encoder, &PyType_Type) ||
        o.encoder->tp_base != &PyBaseObject_Type || !o.dumper->tp_mro ||
        PyTuple_GET_SIZE(o.dumper->tp_mro) != 3)
        return false;
    if (!only_names(o.dumper, {"__module__", "__qualname__", "__doc__", "default",
                               "__firstlineno__", "__static_attributes__"}))
        return false;
    if (!class_attr_is(o.encoder, "item_separator", ", ") ||
        !class_attr_is(o.encoder, "key_separator", ": "))
        return false;
    for (int i = 0; i < Originals::kEncoderMethods; ++i) {
        PyObject *f = _PyType_Lookup(o.encoder, o.encoder_method_names[i]);
        if (!f || !PyFunction_Check(f))
            return false;
        o.encoder_methods[i] = keep(f);
        o.encoder_codes[i] = keep(PyFunction_GET_CODE(f));
    }
    // The text below is the C encoder's; its string escaper must be the C one.
    o.encoder_globals = keep(PyFunction_GET_GLOBALS(o.encoder_methods[2]));
    o.c_make_encoder = keep(guard::dict_peek(o.encoder_globals, names.c_make_encoder));
    o.encode_ascii = keep(guard::dict_peek(o.encoder_globals, names.encode_basestring_ascii));
    if (!o.c_make_encoder || o.c_make_encoder == Py_None || !o.encode_ascii ||
        !PyCFunction_Check(o.encode_ascii))
        return false;
    record_sequence_message();
#if PY_VERSION_HEX >= 0x030E0000
    if (!(o.add_note = PyObject_GetAttrString(PyExc_BaseException, "add_note")))
        return false;
#endif

    // ReportHeader and the classes JSONDumper.default tests against.
    if (guard::dict_peek(g, names.g_ReportHeader) != reinterpret_cast<PyObject *>(ReportHeader_Type))
        return false;
    o.report_base = keep(guard::dict_peek(g, names.g_ReportObjectBase));
    o.test_result = keep(guard::dict_peek(g, names.g_TestResult));
    o.result_counter = keep(guard::dict_peek(g, names.g_ResultCounter));
    o.datetime = keep(guard::dict_peek(g, names.g_datetime));
    if (o.report_base != reinterpret_cast<PyObject *>(ReportObjectBase_Type) || !o.test_result ||
        !o.result_counter || o.datetime != reinterpret_cast<PyObject *>(PyDateTimeAPI->DateTimeType))
        return false;
    o.node_meta = Py_TYPE(o.report_base);
    if (_PyType_Lookup(o.node_meta, names.dunder_instancecheck) !=
        _PyType_Lookup(&PyType_Type, names.dunder_instancecheck))
        return false;
    o.object_class_descr = keep(_PyType_Lookup(&PyBaseObject_Type, names.dunder_class));
    auto plain_class = [&](PyObject *cls) {
        auto *tp = reinterpret_cast<PyTypeObject *>(cls);
        return PyType_Check(cls) && _PyType_Lookup(tp, names.dunder_class) == o.object_class_descr &&
               !PyType_IsSubtype(tp, ReportObjectBase_Type);
    };
    o.plain_result_class = plain_class(o.test_result);
    o.plain_counter_class = plain_class(o.result_counter) &&
                            !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(o.result_counter),
                                              reinterpret_cast<PyTypeObject *>(o.test_result));

    if (!record_dict_lookup() || !record_dumper())
        return false;
    if (!o.object_class_descr || !record_guards())
        return false;
    o.ready = true;
    if (!originals_intact())
        return false;
    return true;
}

}  // namespace

// {"version": version, "report": value}, or value alone when version is
// null; nullptr: declined (no exception) or the generic route's exception.
static PyObject *write_text(PyObject *version, PyObject *value) {
    // The generic route runs some levels deeper than this writer (json.dumps,
    // encode, iterencode, the calls of default: a handful on 3.11). Holding
    // well over that of the recursion limit while writing means this writer never
    // succeeds where the generic route would hit the limit.
    constexpr int kFramesBeyondOurs = 32;
    int held = 0;
    while (held < kFramesBeyondOurs && Py_EnterRecursiveCall(orig.encoding_where) == 0)
        ++held;
    bool ok = held == kFramesBeyondOurs;
    PyObject *text = nullptr;
    bool ran = false;
    if (ok) {
        Py_XINCREF(version);
        try {
            Writer w(version ? 1 << 16 : 1 << 10);
            if (version)
                ok = w.lit("{\"version\": ") && w.noted_dict_item(w.value(version), names.version) &&
                     w.lit(", \"report\": ") && w.noted_dict_item(w.value(value), names.report) && w.lit("}");
            else
                ok = w.value(value);
            text = ok ? w.finish() : nullptr;
            ran = w.ran();
        } catch (const std::bad_alloc &) {
            // Only the held pairs and the cycle stack allocate in C++.
            PyErr_NoMemory();
            text = nullptr;
            ran = true;
        }
        Py_XDECREF(version);
    }
    while (held-- > 0)
        Py_LeaveRecursiveCall();
    if (!text && PyErr_Occurred()) {
        // Once Python code has run, the error is the one the generic route
        // raises. Before, interruptions are passed on; anything else is the
        // generic route's to raise (or not) exactly.
        if (!ran && PyErr_ExceptionMatches(PyExc_Exception))
            PyErr_Clear();
    }
    return text;
}

int init_json(PyObject *) {
    state.json = &json_state;
    state.routes.push_back(&json_state.route);
    orig.ready = record_originals();
    if (PyErr_Occurred())
        PyErr_Clear();
    return 0;
}

// The document, or nullptr: declined (no exception) or the generic route's
// exception.
static PyObject *write_json(PyObject *node) {
    if (!originals_intact())
        return nullptr;
    PyObject *version = guard::dict_peek(module_dict, names.g_VERSION);
    if (!version)
        return nullptr;  // the generic route raises the NameError
    return write_text(version, node);
}

guard::Outcome try_dump_value(PyObject *value) {
    guard::Scope scope;
    PyObject *text = originals_intact() ? write_text(nullptr, value) : nullptr;
    return text ? guard::Outcome::done(text) : PyErr_Occurred() ? guard::Outcome::error() : guard::Outcome::declined();
}

guard::Outcome try_dump_json(PyObject *node) {
    guard::Scope scope;
    PyObject *text = write_json(node);
    guard::Outcome out = text ? guard::Outcome::done(text)
                              : PyErr_Occurred() ? guard::Outcome::error() : guard::Outcome::declined();
    json_state.route.note(out);
    return out;
}

}  // namespace kivra::campaign::fast
