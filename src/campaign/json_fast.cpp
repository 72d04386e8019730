// Native JSON writer of the results document.
//
// The generic route of dump_json is json.dumps(ReportHeader(node).as_dict(),
// cls=JSONDumper): the host's encoder, calling back into JSONDumper.default
// for every node, result, counter and time stamp. This writer produces the
// same text in one native pass over the same objects. It must be invisible:
// it runs only while every name and class the generic route goes through is
// still the object bound at import and unmodified, and it writes only values
// whose text it knows exactly (the host encoder's rules, including its
// treatment of str/int/float/list/tuple/dict subclasses). Anything else - an
// unknown object, a rebinding, a cycle, an error - makes it decline (nullptr,
// no exception set) and the generic route then gives the exact text or
// exception. Only interruptions (exceptions that are not Exception
// subclasses, such as KeyboardInterrupt) are passed on instead of retried.
#include "json_fast.h"


#include <Python.h>
#include <datetime.h>
#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#endif

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <vector>

#include "node.h"
#include "state.h"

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

// A class as recorded at import: its version tag, and its namespace and
// method resolution order, so that a class changed and then set back as it
// was is recognised again.
struct Watched {
    unsigned tag = 0;
    PyObject *dict = nullptr;  // a copy of the class's namespace
    PyObject *mro = nullptr;
};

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
    Watched dumper_w, encoder_w, header_w, node_meta_w;
    PyObject *encoder_globals = nullptr;  // the json.encoder namespace
    PyObject *c_make_encoder = nullptr, *encode_ascii = nullptr;
    PyObject *s_dumps = nullptr, *s_c_make_encoder = nullptr, *s_encode_ascii = nullptr;
    PyObject *s_class = nullptr, *s_instancecheck = nullptr, *s_value = nullptr,
             *s_reason = nullptr;
    // json.JSONEncoder's __init__, encode and iterencode, and their code.
    static constexpr int kEncoderMethods = 3;
    PyObject *encoder_method_names[kEncoderMethods] = {};
    PyObject *encoder_methods[kEncoderMethods] = {};
    PyObject *encoder_codes[kEncoderMethods] = {};
    PyObject *report_base = nullptr, *test_result = nullptr, *result_counter = nullptr;
    PyObject *datetime = nullptr;
    // Result values and counters read natively (see record_value_readers).
    static constexpr int kResultFields = 3, kCounterProps = 2;
    bool results_known = false, counters_known = false;
    Watched result_w, counter_w;
    PyObject *result_props[kResultFields] = {}, *result_fgets[kResultFields] = {},
             *result_codes[kResultFields] = {};
    Py_ssize_t result_offsets[kResultFields] = {};
    PyObject *counter_props[kCounterProps] = {}, *counter_fgets[kCounterProps] = {},
             *counter_codes[kCounterProps] = {};
    PyObject *results_globals = nullptr, *results_builtins = nullptr;
    PyObject *counted = nullptr, *sum_builtin = nullptr;
    unsigned counted_passes = 0;  // bit i: _COUNTED[i] is "passed" or "passx"
    PyObject *s_fget = nullptr, *s_COUNTED = nullptr, *s_sum = nullptr;
    // TestResult.__eq__, when its code is the reference's: it answers
    // NotImplemented for anything that isinstance() finds is no TestResult.
    bool result_eq_known = false;
    PyObject *result_eq = nullptr, *result_eq_code = nullptr, *isinstance_builtin = nullptr;
    richcmpfunc result_eq_slot = nullptr;  // what a class gets for a Python __eq__
    PyObject *s_TestResult = nullptr, *s_isinstance = nullptr, *s_eq = nullptr;
    PyObject *s_slotnames = nullptr;
    PyObject *zero = nullptr;  // the 0 a missing count reads as
    // TestResult's +, when __add__, __radd__ and severity are the reference's:
    // the operand of higher _SEVERITY wins, ties keep the left one, and 0 +
    // r is r.
    bool result_add_known = false;
    PyObject *result_add = nullptr, *result_add_code = nullptr, *result_radd = nullptr,
             *result_radd_code = nullptr, *severity_prop = nullptr, *severity_fget = nullptr,
             *severity_code = nullptr, *result_globals = nullptr, *result_builtins = nullptr;
    binaryfunc result_nb_add = nullptr;
    PyObject *s_SEVERITY = nullptr, *s_type = nullptr, *s_int = nullptr;
    PyObject *type_builtin = nullptr, *int_builtin = nullptr;
    // ResultCounter's item access, when __getitem__ and __setitem__ are the
    // reference's: the counts dictionary in its data slot, 0 for a missing key.
    bool counter_items_known = false;
    PyObject *counter_get = nullptr, *counter_get_code = nullptr, *counter_set = nullptr,
             *counter_set_code = nullptr;
    binaryfunc counter_mp_subscript = nullptr;
    objobjargproc counter_mp_ass_subscript = nullptr;
    Py_ssize_t counter_data_offset = -1;
    // TestResult and ResultCounter report no other __class__ and derive from
    // no node class, so their exact instances need no isinstance() tests.
    bool plain_result_class = false, plain_counter_class = false;
    PyObject *object_class_descr = nullptr;  // object.__class__
    PyCFunction dict_items = nullptr;        // the C function behind dict.items
    const char *encoding_where = " while encoding a JSON object";
};

Originals orig;

// A type's version tag changes whenever the type or one of its bases is
// modified (an attribute set or deleted, its bases replaced), and a tag is
// never handed out twice. 0 when no tag could be assigned.
unsigned type_tag(PyTypeObject *tp) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Type_AssignVersionTag(tp))
        return 0;
    return tp->tp_version_tag;
#else
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        // A method-cache lookup assigns the tag.
        (void)_PyType_Lookup(tp, orig.s_class);
        if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG))
            return 0;
    }
    return tp->tp_version_tag;
#endif
}

// dict[key] as a borrowed reference; nullptr when absent (errors cleared:
// every caller treats absence as "not the original").
PyObject *lookup(PyObject *dict, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(dict, key);
    if (!v)
        PyErr_Clear();
    return v;
}

bool watch(PyTypeObject *tp, Watched &w) {
    if (PyType_HasFeature(tp, Py_TPFLAGS_IMMUTABLETYPE))
        return true;  // nothing to watch (a built-in class such as type)
    w.tag = type_tag(tp);
    w.dict = tp->tp_dict ? PyDict_Copy(tp->tp_dict) : nullptr;
    w.mro = Py_XNewRef(tp->tp_mro);
    return w.tag && w.dict && w.mro;
}

bool same_items(PyObject *a, PyObject *b) {
    if (!a || !b || !PyTuple_Check(a) || !PyTuple_Check(b) || PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b))
        return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i)
        if (PyTuple_GET_ITEM(a, i) != PyTuple_GET_ITEM(b, i))
            return false;
    return true;
}

// Whether the class is as recorded. A new tag means it was changed since;
// it is as recorded again when its namespace holds the same objects under
// the same names and its bases are the same (the new tag is then adopted).
bool unchanged(PyTypeObject *tp, Watched &w) {
    if (PyType_HasFeature(tp, Py_TPFLAGS_IMMUTABLETYPE))
        return true;
    unsigned now = type_tag(tp);
    if (!now || !w.tag)
        return false;
    if (now == w.tag)
        return true;
    PyObject *d = tp->tp_dict;
    if (!d || !same_items(tp->tp_mro, w.mro))
        return false;
    // copy and pickle cache __slotnames__ on a class with slots; nothing
    // else reads it.
    auto size = [](PyObject *dict) {
        return PyDict_GET_SIZE(dict) - (lookup(dict, orig.s_slotnames) ? 1 : 0);
    };
    if (size(d) != size(w.dict))
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(w.dict, &pos, &k, &v))
        if (k != orig.s_slotnames && lookup(d, k) != v)
            return false;
    w.tag = now;
    return true;
}

bool kwdefaults_unchanged(PyObject *kwd) {
    if (!kwd || !PyDict_CheckExact(kwd) || PyDict_GET_SIZE(kwd) != kDumpsDefaults)
        return false;
    for (const KwDefault &d : orig.kwdefaults)
        if (lookup(kwd, d.key) != d.expected)
            return false;
    return true;
}

// Everything the generic route would look up, checked at each call.
bool originals_intact() {
    if (!orig.ready)
        return false;
    PyObject *g = module_dict;
    if (lookup(g, names.g_json) != orig.json_module || !Py_IS_TYPE(orig.json_module, &PyModule_Type))
        return false;
    PyObject *dumps = lookup(PyModule_GetDict(orig.json_module), orig.s_dumps);
    if (dumps != orig.dumps || PyFunction_GET_CODE(dumps) != orig.dumps_code ||
        PyFunction_GET_DEFAULTS(dumps) != nullptr ||
        PyFunction_GET_KW_DEFAULTS(dumps) != orig.dumps_kwdefaults ||
        !kwdefaults_unchanged(orig.dumps_kwdefaults))
        return false;
    if (lookup(g, names.g_JSONDumper) != reinterpret_cast<PyObject *>(orig.dumper) ||
        !Py_IS_TYPE(orig.dumper, &PyType_Type) || !unchanged(orig.dumper, orig.dumper_w) ||
        !unchanged(orig.encoder, orig.encoder_w))
        return false;
    for (int i = 0; i < Originals::kEncoderMethods; ++i) {
        PyObject *f = _PyType_Lookup(orig.encoder, orig.encoder_method_names[i]);
        if (f != orig.encoder_methods[i] || PyFunction_GET_CODE(f) != orig.encoder_codes[i])
            return false;
    }
    if (lookup(orig.encoder_globals, orig.s_c_make_encoder) != orig.c_make_encoder ||
        lookup(orig.encoder_globals, orig.s_encode_ascii) != orig.encode_ascii)
        return false;
    if (lookup(g, names.g_ReportHeader) != reinterpret_cast<PyObject *>(ReportHeader_Type) ||
        !unchanged(ReportHeader_Type, orig.header_w))
        return false;
    // JSONDumper.default reads these at each call.
    if (lookup(g, names.g_ReportObjectBase) != orig.report_base ||
        lookup(g, names.g_TestResult) != orig.test_result ||
        lookup(g, names.g_ResultCounter) != orig.result_counter ||
        lookup(g, names.g_datetime) != orig.datetime)
        return false;
    // isinstance() asks the metaclass; the framework's classes and datetime
    // must keep the plain one.
    if (!Py_IS_TYPE(orig.test_result, &PyType_Type) ||
        !Py_IS_TYPE(orig.result_counter, &PyType_Type) || !Py_IS_TYPE(orig.datetime, &PyType_Type) ||
        !Py_IS_TYPE(orig.report_base, orig.node_meta) ||
        !unchanged(orig.node_meta, orig.node_meta_w))
        return false;
    return true;
}

// Whether result values and counters may be read natively in this call: the
// framework's classes, their properties and what those read are as recorded.
bool property_unchanged(PyObject *prop, PyObject *fget, PyObject *code) {
    PyObject *now = PyObject_GetAttr(prop, orig.s_fget);  // a property can be re-initialised
    if (!now) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(now);
    return now == fget && PyFunction_GET_CODE(fget) == code;
}

bool results_native() {
    if (!orig.results_known ||
        !unchanged(reinterpret_cast<PyTypeObject *>(orig.test_result), orig.result_w))
        return false;
    for (int i = 0; i < Originals::kResultFields; ++i)
        if (!property_unchanged(orig.result_props[i], orig.result_fgets[i], orig.result_codes[i]))
            return false;
    return true;
}

bool counters_native() {
    if (!orig.counters_known ||
        !unchanged(reinterpret_cast<PyTypeObject *>(orig.result_counter), orig.counter_w))
        return false;
    for (int i = 0; i < Originals::kCounterProps; ++i)
        if (!property_unchanged(orig.counter_props[i], orig.counter_fgets[i], orig.counter_codes[i]))
            return false;
    // total reads _COUNTED and sum() at each call.
    return lookup(orig.results_globals, orig.s_COUNTED) == orig.counted &&
           !lookup(orig.results_globals, orig.s_sum) &&
           lookup(orig.results_builtins, orig.s_sum) == orig.sum_builtin;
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
        active_.reserve(first_capacity < (1 << 16) ? 8 : 64);
        if (first_capacity >= (1 << 16))
            node_keys_.reserve(256);
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    ~Writer() {
        Py_XDECREF(text_);
        if (cache_)
            for (size_t i = 0; i < kCacheSlots; ++i)
                Py_XDECREF(cache_[i].str);
    }

    // false: declined (no exception) or failed (exception set).
    bool value(PyObject *o);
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
    int node_entries(PyObject *node);
    static int node_entry(void *writer, PyObject *key, PyObject *value);
    bool enter(PyObject *container);
    void leave() {
        active_.pop_back();
        Py_LeaveRecursiveCall();
    }

    // Whether result values and counters may be read natively, asked at the
    // first one met (most single values hold none).
    bool results_native_now() {
        if (results_native_ < 0)
            results_native_ = results_native();
        return results_native_ > 0;
    }
    bool counters_native_now() {
        if (counters_native_ < 0)
            counters_native_ = counters_native();
        return counters_native_ > 0;
    }
    signed char results_native_ = -1, counters_native_ = -1;
    const size_t first_cap_;
    PyObject *text_ = nullptr;
    char *buf_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    std::unique_ptr<CachedText[]> cache_;
    // Containers and objects being written, innermost last: meeting one
    // again is a cycle, which the host encoder reports as an error.
    std::vector<PyObject *> active_;
    // The keys (held) of the node mappings being written, the innermost
    // last, from node_start_ on.
    struct SeenKey {
        PyObject *key;
        Py_hash_t hash;
    };
    std::vector<SeenKey> node_keys_;
    size_t node_start_ = 0;
    uint64_t node_seen_ = 0;  // bit (hash % 64) of every key of the innermost mapping
};

// Nesting deeper than this is left to the generic route: near the host's
// recursion limit only it can tell where the limit falls.
constexpr size_t kMaxDepth = 500;

bool Writer::enter(PyObject *container) {
    if (active_.size() >= kMaxDepth)
        return false;
    for (PyObject *o : active_)
        if (o == container)
            return false;
    if (Py_EnterRecursiveCall(orig.encoding_where))
        return false;
    active_.push_back(container);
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
    if (PyList_Check(o) || PyTuple_Check(o))
        return sequence(o);
    if (PyDict_Check(o))
        return mapping(o);
    return other(o);
}

bool Writer::sequence(PyObject *seq) {
    // A subclass that iterates differently would be read through its own
    // iterator by the host encoder.
    if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) {
        getiterfunc base_iter = PyList_Check(seq) ? PyList_Type.tp_iter : PyTuple_Type.tp_iter;
        if (Py_TYPE(seq)->tp_iter != base_iter)
            return false;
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
        ok = (i == 0 || lit(", ")) && value(item);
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
    return false;  // the host encoder's TypeError for other keys
}

bool Writer::mapping(PyObject *dct) {
    if (PyDict_GET_SIZE(dct) == 0)
        return lit("{}");
    if (!PyDict_CheckExact(dct)) {
        // The host encoder reads a subclass through its items(); only the
        // dict's own items() gives the dict's order and contents.
        PyObject *items = PyObject_GetAttr(dct, names.items);
        bool own = items && PyCFunction_Check(items) &&
                   PyCFunction_GET_FUNCTION(items) == orig.dict_items &&
                   PyCFunction_GET_SELF(items) == dct;
        Py_XDECREF(items);
        if (!own)
            return false;
    }
    if (!enter(dct))
        return false;
    bool ok = lit("{");
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    bool first = true;
    while (ok && PyDict_Next(dct, &pos, &k, &v)) {
        Py_INCREF(k);
        Py_INCREF(v);
        ok = (first || lit(", ")) && key(k) && lit(": ") && value(v);
        first = false;
        Py_DECREF(k);
        Py_DECREF(v);
    }
    ok = ok && lit("}");
    leave();
    return ok;
}

// The objects the encoder hands to JSONDumper.default, in its order of tests.
bool Writer::other(PyObject *o) {
    enum class Kind { kNode, kResult, kCounter, kDatetime, kException } kind;
    PyTypeObject *tp = Py_TYPE(o);
    auto *report_base = reinterpret_cast<PyTypeObject *>(orig.report_base);
    auto *test_result = reinterpret_cast<PyTypeObject *>(orig.test_result);
    auto *result_counter = reinterpret_cast<PyTypeObject *>(orig.result_counter);
    auto *datetime_type = reinterpret_cast<PyTypeObject *>(orig.datetime);
    // The usual objects by their exact class: none of these is a subclass of
    // a class tested before it, and none reports another __class__.
    if (tp == datetime_type)
        kind = Kind::kDatetime;
    else if (tp == Section_Type || tp == Task_Type || tp == Plugin_Type || tp == Campaign_Type)
        kind = Kind::kNode;
    else if (tp == test_result && orig.plain_result_class)
        kind = Kind::kResult;
    else if (tp == result_counter && orig.plain_counter_class)
        kind = Kind::kCounter;
    else if (_PyType_Lookup(tp, orig.s_class) != orig.object_class_descr)
        return false;  // isinstance() would believe the __class__ it reports
    else if (PyObject_TypeCheck(o, report_base))
        kind = Kind::kNode;
    else if (PyObject_TypeCheck(o, test_result))
        kind = Kind::kResult;
    else if (PyObject_TypeCheck(o, result_counter))
        kind = Kind::kCounter;
    else if (PyObject_TypeCheck(o, datetime_type))
        kind = Kind::kDatetime;
    else if (PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(PyExc_Exception)))
        kind = Kind::kException;
    else
        return false;  // the base default's TypeError
    if (!enter(o))
        return false;
    bool ok = false;
    switch (kind) {
    case Kind::kNode: {
        int done = node_entries(o);
        if (done >= 0) {
            ok = done > 0;
            break;
        }
        PyObject *data = PyObject_CallMethodNoArgs(o, names.to_report_data);
        int truth = data ? PyObject_IsTrue(data) : -1;
        ok = truth > 0 && value(data);
        Py_XDECREF(data);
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
        ok = text && PyUnicode_GET_LENGTH(text) > 0 && value(text);
        Py_XDECREF(text);
        break;
    }
    }
    leave();
    return ok;
}

// A native node's mapping, its entries written as the node hands them over,
// without the dictionary: 1 written, 0 failed or declined, -1 not a node
// whose to_report_data is the native one (nothing written).
int Writer::node_entries(PyObject *node) {
    const size_t mark = len_, outer_start = node_start_;
    const uint64_t outer_seen = node_seen_;
    if (Py_EnterRecursiveCall(orig.encoding_where))  // the mapping's own level
        return 0;
    node_start_ = node_keys_.size();
    node_seen_ = 0;
    int r = lit("{") ? report_items(node, &Writer::node_entry, this) : -1;
    Py_LeaveRecursiveCall();
    const size_t entries = node_keys_.size() - node_start_;
    for (size_t i = node_start_; i < node_keys_.size(); ++i)
        Py_DECREF(node_keys_[i].key);
    node_keys_.resize(node_start_);
    node_start_ = outer_start;
    node_seen_ = outer_seen;
    if (r == 0) {
        len_ = mark;
        return -1;
    }
    // An empty mapping is falsy: default() then raises the base TypeError.
    return r > 0 && entries > 0 && lit("}") ? 1 : 0;
}

int Writer::node_entry(void *writer, PyObject *key, PyObject *value) {
    Writer &w = *static_cast<Writer *>(writer);
    // The dictionary would keep one entry per distinct key.
    if (!PyUnicode_CheckExact(key))
        return -1;
    Py_hash_t h = PyObject_Hash(key);
    if (h == -1)
        return -1;
    const uint64_t bit = uint64_t{1} << (static_cast<uint64_t>(h) & 63);
    if (w.node_seen_ & bit) {
        for (size_t i = w.node_start_; i < w.node_keys_.size(); ++i) {
            const SeenKey &seen = w.node_keys_[i];
            if (seen.key == key || (seen.hash == h && PyUnicode_Compare(seen.key, key) == 0))
                return -1;
        }
    }
    w.node_seen_ |= bit;
    w.node_keys_.push_back({Py_NewRef(key), h});
    bool first = w.node_keys_.size() == w.node_start_ + 1;
    Py_INCREF(value);
    bool ok = (first || w.lit(", ")) && w.string(key) && w.lit(": ") && w.value(value);
    Py_DECREF(value);
    return ok ? 0 : -1;
}

// {"value": ..., "reason": ... if truthy, "data": ... if truthy}; every
// attribute is read before anything is written, as default() builds the
// mapping first.
bool Writer::result(PyObject *o) {
    PyObject *v, *reason, *data;
    // The framework's properties only return their slots.
    PyObject **fields[Originals::kResultFields] = {&v, &reason, &data};
    bool from_slots = Py_IS_TYPE(o, reinterpret_cast<PyTypeObject *>(orig.test_result)) && results_native_now();
    for (int i = 0; from_slots && i < Originals::kResultFields; ++i) {
        *fields[i] = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + orig.result_offsets[i]);
        from_slots = *fields[i] != nullptr;  // unset: the property's AttributeError
    }
    if (from_slots) {
        Py_INCREF(v);
        Py_INCREF(reason);
        Py_INCREF(data);
    } else {
        v = PyObject_GetAttr(o, orig.s_value);
        reason = v ? PyObject_GetAttr(o, orig.s_reason) : nullptr;
    }
    if (!v)
        return false;
    int has_reason = reason ? PyObject_IsTrue(reason) : -1;
    if (!from_slots)
        data = has_reason >= 0 ? PyObject_GetAttr(o, names.data) : nullptr;
    int has_data = data ? PyObject_IsTrue(data) : -1;
    bool ok = has_data >= 0 && lit("{\"value\": ") && value(v) &&
              (!has_reason || (lit(", \"reason\": ") && value(reason))) &&
              (!has_data || (lit(", \"data\": ") && value(data))) && lit("}");
    Py_DECREF(v);
    Py_XDECREF(reason);
    Py_XDECREF(data);
    return ok;
}

// The framework's ResultCounter.total and .success_rate for a data dict whose
// counts are plain integers small enough that every step below is exact, as
// it is in the host: sum() from 0 over the seven counted keys (a missing key
// counts 0); then 0.0 for a zero total, else (passed + passx) * 100.0 / total
// in double arithmetic. false: leave it to the properties.
bool native_counts(PyObject *data, long long *total, double *rate) {
    constexpr long long kExact = 1LL << 52;
    long long sum = 0, passed = 0;
    const Py_ssize_t n = PyTuple_GET_SIZE(orig.counted);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *key = PyTuple_GET_ITEM(orig.counted, i);
        PyObject *v = PyDict_GetItemWithError(data, key);
        if (!v) {
            if (PyErr_Occurred())
                return false;
            continue;
        }
        if (!PyLong_CheckExact(v))
            return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || x > kExact || x < -kExact)
            return false;
        sum += x;
        if (orig.counted_passes & (1u << i))
            passed += x;
    }
    if (sum > 2 * kExact || sum < -2 * kExact)
        return false;
    *total = sum;
    *rate = sum ? static_cast<double>(passed) * 100.0 / static_cast<double>(sum) : 0.0;
    return true;
}

// Whether writing data's items can run no code: str keys, plain scalar values.
bool plain_counts(PyObject *data) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(data, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k) ||
            !(PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) ||
              v == Py_None || PyBool_Check(v)))
            return false;
    }
    return true;
}

bool same_text(PyObject *a, PyObject *b) {
    return a == b || (PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0);
}

// A copy of the counter's data with "total" and then "success_rate" set.
bool Writer::counter(PyObject *o) {
    PyObject *data = PyObject_GetAttr(o, names.data);
    if (!data)
        return false;
    long long total;
    double rate;
    bool ok;
    if (Py_IS_TYPE(o, reinterpret_cast<PyTypeObject *>(orig.result_counter)) && counters_native_now() &&
        PyDict_CheckExact(data) && plain_counts(data) && native_counts(data, &total, &rate)) {
        // The copy, written as it would be: existing keys keep their place.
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
                ok = value(v);
            }
        }
        if (ok && !seen_total)
            ok = (first || lit(", ")) && lit("\"total\": ") && whole(total);
        if (ok && !seen_rate)
            ok = lit(", \"success_rate\": ") && floating(rate);
        ok = ok && lit("}");
    } else {
        // Any other kind of data has its own copy().
        PyObject *copy = PyDict_CheckExact(data) ? PyDict_Copy(data) : nullptr;
        ok = copy != nullptr;
        PyObject *keys[2] = {names.total, names.success_rate};
        for (int i = 0; ok && i < 2; ++i) {
            PyObject *item = PyObject_GetAttr(o, keys[i]);
            ok = item && PyDict_SetItem(copy, keys[i], item) == 0;
            Py_XDECREF(item);
        }
        ok = ok && mapping(copy);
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
    int truth = text ? PyObject_IsTrue(text) : -1;
    bool ok = truth > 0 && value(text);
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


// The properties the native readers stand in for, as the framework writes
// them. A property is read natively only if its code is exactly this.
constexpr const char kReferenceSource[] = R"PY(
import types

def same(a, b):
    if (a.co_code != b.co_code or a.co_names != b.co_names
            or a.co_varnames != b.co_varnames or a.co_argcount != b.co_argcount
            or a.co_kwonlyargcount != b.co_kwonlyargcount or a.co_flags != b.co_flags
            or len(a.co_consts) != len(b.co_consts)):
        return False
    for x, y in zip(a.co_consts, b.co_consts):
        if isinstance(x, types.CodeType):
            if not isinstance(y, types.CodeType) or not same(x, y):
                return False
        elif type(x) is not type(y) or x != y:
            return False
    return True

class Reference:
    @property
    def value(self):
        return self._value

    @property
    def reason(self):
        return self._reason

    @property
    def data(self):
        return self._data

    def __eq__(self, other):
        if isinstance(other, TestResult):
            return self._value == other._value
        return NotImplemented

    def __add__(self, other):
        if isinstance(other, TestResult):
            return other if other.severity > self.severity else self
        if type(other) is int and other == 0:
            return self
        return NotImplemented

    def __radd__(self, other):
        if type(other) is int and other == 0:
            return self
        return NotImplemented

    @property
    def severity(self):
        """Rank in the combination order, 0 for the mildest."""
        return _SEVERITY[self._value]

    def __getitem__(self, key):
        return self.data.get(key, 0)

    def __setitem__(self, key, value):
        self.data[key] = value

    @property
    def total(self):
        data = self.data
        return sum(data.get(key, 0) for key in _COUNTED)

    @property
    def success_rate(self):
        total = self.total
        if not total:
            return 0.0
        data = self.data
        return (data.get("passed", 0) + data.get("passx", 0)) * 100.0 / total
)PY";

// fget of cls.<name> if it is a plain property whose function's code is the
// reference's; records the property, its fget and the code.
bool matching_property(PyTypeObject *cls, PyTypeObject *ref, PyObject *same, const char *name,
                       PyObject **prop_out, PyObject **fget_out, PyObject **code_out) {
    PyObject *key = interned(name);
    if (!key)
        return false;
    PyObject *prop = _PyType_Lookup(cls, key), *ref_prop = _PyType_Lookup(ref, key);
    Py_DECREF(key);
    if (!prop || !ref_prop || !Py_IS_TYPE(prop, &PyProperty_Type))
        return false;
    PyObject *fget = PyObject_GetAttr(prop, orig.s_fget);
    PyObject *ref_fget = fget ? PyObject_GetAttr(ref_prop, orig.s_fget) : nullptr;
    bool ok = ref_fget && PyFunction_Check(fget) && PyFunction_Check(ref_fget);
    if (ok) {
        PyObject *r = PyObject_CallFunctionObjArgs(same, PyFunction_GET_CODE(fget),
                                                   PyFunction_GET_CODE(ref_fget), nullptr);
        ok = r == Py_True;
        Py_XDECREF(r);
    }
    if (ok) {
        *prop_out = keep(prop);
        *fget_out = keep(fget);
        *code_out = keep(PyFunction_GET_CODE(fget));
    }
    Py_XDECREF(fget);
    Py_XDECREF(ref_fget);
    return ok;
}

// Offset of the object slot behind cls.<name>, or -1.
Py_ssize_t slot_offset(PyTypeObject *cls, const char *name) {
    PyObject *key = interned(name);
    PyObject *d = key ? _PyType_Lookup(cls, key) : nullptr;
    Py_XDECREF(key);
    if (!d || !Py_IS_TYPE(d, &PyMemberDescr_Type))
        return -1;
    PyMemberDef *m = reinterpret_cast<PyMemberDescrObject *>(d)->d_member;
    // An object slot whose unset state raises AttributeError, as __slots__ makes.
    return m->type == Py_T_OBJECT_EX ? m->offset : -1;
}

// cls.<name> if it is a function whose code is the reference's.
PyObject *matching_function(PyTypeObject *cls, PyTypeObject *ref, PyObject *same, PyObject *name) {
    PyObject *f = _PyType_Lookup(cls, name), *rf = _PyType_Lookup(ref, name);
    if (!f || !rf || !PyFunction_Check(f) || !PyFunction_Check(rf))
        return nullptr;
    PyObject *r = PyObject_CallFunctionObjArgs(same, PyFunction_GET_CODE(f), PyFunction_GET_CODE(rf), nullptr);
    bool ok = r == Py_True;
    Py_XDECREF(r);
    return ok ? f : nullptr;
}

void record_result_add(PyTypeObject *tr, PyTypeObject *ref, PyObject *same) {
    Originals &o = orig;
    PyObject *add_name = interned("__add__"), *radd_name = interned("__radd__"),
             *iadd_name = interned("__iadd__");
    o.s_SEVERITY = interned("_SEVERITY");
    o.s_type = interned("type");
    o.s_int = interned("int");
    if (add_name && radd_name && iadd_name && o.s_SEVERITY && o.s_type && o.s_int && tr->tp_as_number &&
        ref->tp_as_number && tr->tp_as_number->nb_add == ref->tp_as_number->nb_add &&
        !tr->tp_as_number->nb_inplace_add && !_PyType_Lookup(tr, iadd_name)) {
        PyObject *add = matching_function(tr, ref, same, add_name);
        PyObject *radd = add ? matching_function(tr, ref, same, radd_name) : nullptr;
        PyObject *prop = nullptr, *fget = nullptr, *code = nullptr;
        if (radd && matching_property(tr, ref, same, "severity", &prop, &fget, &code)) {
            PyObject *g = PyFunction_GET_GLOBALS(add);
            PyObject *b = reinterpret_cast<PyFunctionObject *>(add)->func_builtins;
            PyObject *builtins = PyEval_GetBuiltins();
            bool same_space = PyFunction_GET_GLOBALS(radd) == g && PyFunction_GET_GLOBALS(fget) == g &&
                              reinterpret_cast<PyFunctionObject *>(radd)->func_builtins == b &&
                              reinterpret_cast<PyFunctionObject *>(fget)->func_builtins == b;
            o.type_builtin = keep(lookup(builtins, o.s_type));
            o.int_builtin = keep(lookup(builtins, o.s_int));
            if (same_space && PyDict_CheckExact(g) && PyDict_CheckExact(b) &&
                o.type_builtin == reinterpret_cast<PyObject *>(&PyType_Type) &&
                o.int_builtin == reinterpret_cast<PyObject *>(&PyLong_Type)) {
                o.result_add = keep(add);
                o.result_add_code = keep(PyFunction_GET_CODE(add));
                o.result_radd = keep(radd);
                o.result_radd_code = keep(PyFunction_GET_CODE(radd));
                o.severity_prop = prop;
                o.severity_fget = fget;
                o.severity_code = code;
                o.result_globals = keep(g);
                o.result_builtins = keep(b);
                o.result_nb_add = tr->tp_as_number->nb_add;
                o.result_add_known = true;
            }
        }
    }
    Py_XDECREF(add_name);
    Py_XDECREF(radd_name);
    Py_XDECREF(iadd_name);
}

void record_counter_items(PyTypeObject *rc, PyTypeObject *ref, PyObject *same) {
    Originals &o = orig;
    PyObject *get_name = interned("__getitem__"), *set_name = interned("__setitem__");
    PyObject *get = get_name ? matching_function(rc, ref, same, get_name) : nullptr;
    PyObject *set = get && set_name ? matching_function(rc, ref, same, set_name) : nullptr;
    Py_ssize_t offset = set ? slot_offset(rc, "data") : -1;
    if (offset > 0 && rc->tp_as_mapping && ref->tp_as_mapping &&
        rc->tp_as_mapping->mp_subscript == ref->tp_as_mapping->mp_subscript &&
        rc->tp_as_mapping->mp_ass_subscript == ref->tp_as_mapping->mp_ass_subscript) {
        o.counter_get = keep(get);
        o.counter_get_code = keep(PyFunction_GET_CODE(get));
        o.counter_set = keep(set);
        o.counter_set_code = keep(PyFunction_GET_CODE(set));
        o.counter_mp_subscript = rc->tp_as_mapping->mp_subscript;
        o.counter_mp_ass_subscript = rc->tp_as_mapping->mp_ass_subscript;
        o.counter_data_offset = offset;
        o.counter_items_known = true;
    }
    Py_XDECREF(get_name);
    Py_XDECREF(set_name);
}

void record_value_readers() {
    Originals &o = orig;
    auto *tr = reinterpret_cast<PyTypeObject *>(o.test_result);
    auto *rc = reinterpret_cast<PyTypeObject *>(o.result_counter);
    if (!(o.s_fget = interned("fget")) || !(o.s_COUNTED = interned("_COUNTED")) ||
        !(o.s_sum = interned("sum")))
        return;
    PyObject *ns = PyDict_New();
    if (!ns || PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins()) < 0) {
        Py_XDECREF(ns);
        return;
    }
    PyObject *r = PyRun_String(kReferenceSource, Py_file_input, ns, ns);
    Py_XDECREF(r);
    PyObject *same = r ? PyDict_GetItemString(ns, "same") : nullptr;
    PyObject *ref_obj = r ? PyDict_GetItemString(ns, "Reference") : nullptr;
    auto *ref = reinterpret_cast<PyTypeObject *>(ref_obj);
    if (same && ref && PyType_Check(ref_obj)) {
        // TestResult: value, reason and data return the slots _value, _reason, _data.
        const char *fields[Originals::kResultFields] = {"value", "reason", "data"};
        const char *slots[Originals::kResultFields] = {"_value", "_reason", "_data"};
        bool ok = tr->tp_getattro == PyObject_GenericGetAttr;
        for (int i = 0; ok && i < Originals::kResultFields; ++i) {
            ok = matching_property(tr, ref, same, fields[i], &o.result_props[i], &o.result_fgets[i],
                                   &o.result_codes[i]) &&
                 (o.result_offsets[i] = slot_offset(tr, slots[i])) > 0;
        }
        o.results_known = ok && watch(tr, o.result_w);

        // TestResult.__eq__, read by the VALUE_IGNORE test of every node.
        PyObject *eq = (o.s_TestResult = interned("TestResult")) && (o.s_isinstance = interned("isinstance")) &&
                               (o.s_eq = interned("__eq__"))
                           ? _PyType_Lookup(tr, o.s_eq)
                           : nullptr;
        PyObject *ref_eq = eq ? _PyType_Lookup(ref, o.s_eq) : nullptr;
        o.isinstance_builtin = keep(lookup(PyEval_GetBuiltins(), o.s_isinstance));
        if (o.results_known && eq && ref_eq && PyFunction_Check(eq) && PyFunction_Check(ref_eq) &&
            o.isinstance_builtin && PyCFunction_Check(o.isinstance_builtin) &&
            tr->tp_richcompare == ref->tp_richcompare && Py_IS_TYPE(tr, &PyType_Type)) {
            PyObject *r = PyObject_CallFunctionObjArgs(same, PyFunction_GET_CODE(eq), PyFunction_GET_CODE(ref_eq),
                                                       nullptr);
            if (r == Py_True) {
                o.result_eq = keep(eq);
                o.result_eq_code = keep(PyFunction_GET_CODE(eq));
                o.result_eq_slot = ref->tp_richcompare;
                o.result_eq_known = true;
            }
            Py_XDECREF(r);
        }
        if (o.result_eq_known) record_result_add(tr, ref, same);

        // ResultCounter: total and success_rate over the counts in data.
        const char *props[Originals::kCounterProps] = {"total", "success_rate"};
        ok = rc->tp_getattro == PyObject_GenericGetAttr;
        for (int i = 0; ok && i < Originals::kCounterProps; ++i)
            ok = matching_property(rc, ref, same, props[i], &o.counter_props[i], &o.counter_fgets[i],
                                   &o.counter_codes[i]);
        if (ok) {
            auto *fn = reinterpret_cast<PyFunctionObject *>(o.counter_fgets[0]);
            o.results_globals = keep(fn->func_globals);
            o.results_builtins = keep(fn->func_builtins);
            o.counted = keep(lookup(o.results_globals, o.s_COUNTED));
            o.sum_builtin = keep(lookup(o.results_builtins, o.s_sum));
            ok = o.counted && PyTuple_CheckExact(o.counted) && PyTuple_GET_SIZE(o.counted) <= 32 &&
                 o.sum_builtin && PyCFunction_Check(o.sum_builtin) &&
                 !lookup(o.results_globals, o.s_sum);
            for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(o.counted); ++i) {
                PyObject *k = PyTuple_GET_ITEM(o.counted, i);
                ok = PyUnicode_CheckExact(k);
                if (ok && (PyUnicode_CompareWithASCIIString(k, "passed") == 0 ||
                           PyUnicode_CompareWithASCIIString(k, "passx") == 0))
                    o.counted_passes |= 1u << i;
            }
        }
        o.counters_known = ok && watch(rc, o.counter_w);
        if (o.counters_known) record_counter_items(rc, ref, same);
    }
    Py_DECREF(ns);
    PyErr_Clear();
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
    if (!(o.s_dumps = interned("dumps")) || !(o.s_c_make_encoder = interned("c_make_encoder")) ||
        !(o.s_encode_ascii = interned("encode_basestring_ascii")) ||
        !(o.s_class = interned("__class__")) || !(o.s_instancecheck = interned("__instancecheck__")) ||
        !(o.s_value = interned("value")) || !(o.s_reason = interned("reason")) ||
        !(o.s_slotnames = interned("__slotnames__")) || !(o.zero = PyLong_FromLong(0)))
        return false;
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
        return false;

    // json and json.dumps with its default keywords.
    PyObject *g = module_dict;
    o.json_module = keep(lookup(g, names.g_json));
    if (!o.json_module || !Py_IS_TYPE(o.json_module, &PyModule_Type))
        return false;
    o.dumps = keep(lookup(PyModule_GetDict(o.json_module), o.s_dumps));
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
    PyObject *dumper = lookup(g, names.g_JSONDumper);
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
    o.c_make_encoder = keep(lookup(o.encoder_globals, o.s_c_make_encoder));
    o.encode_ascii = keep(lookup(o.encoder_globals, o.s_encode_ascii));
    if (!o.c_make_encoder || o.c_make_encoder == Py_None || !o.encode_ascii ||
        !PyCFunction_Check(o.encode_ascii))
        return false;
    bool watched = watch(o.dumper, o.dumper_w) && watch(o.encoder, o.encoder_w);

    // ReportHeader and the classes JSONDumper.default tests against.
    if (lookup(g, names.g_ReportHeader) != reinterpret_cast<PyObject *>(ReportHeader_Type))
        return false;
    watched = watched && watch(ReportHeader_Type, o.header_w);
    o.report_base = keep(lookup(g, names.g_ReportObjectBase));
    o.test_result = keep(lookup(g, names.g_TestResult));
    o.result_counter = keep(lookup(g, names.g_ResultCounter));
    o.datetime = keep(lookup(g, names.g_datetime));
    if (o.report_base != reinterpret_cast<PyObject *>(ReportObjectBase_Type) || !o.test_result ||
        !o.result_counter || o.datetime != reinterpret_cast<PyObject *>(PyDateTimeAPI->DateTimeType))
        return false;
    o.node_meta = Py_TYPE(o.report_base);
    if (_PyType_Lookup(o.node_meta, o.s_instancecheck) !=
        _PyType_Lookup(&PyType_Type, o.s_instancecheck))
        return false;
    watched = watched && watch(o.node_meta, o.node_meta_w);
    o.object_class_descr = keep(_PyType_Lookup(&PyBaseObject_Type, o.s_class));
    auto plain_class = [&](PyObject *cls) {
        auto *tp = reinterpret_cast<PyTypeObject *>(cls);
        return PyType_Check(cls) && _PyType_Lookup(tp, o.s_class) == o.object_class_descr &&
               !PyType_IsSubtype(tp, ReportObjectBase_Type);
    };
    o.plain_result_class = plain_class(o.test_result);
    o.plain_counter_class = plain_class(o.result_counter) &&
                            !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(o.result_counter),
                                              reinterpret_cast<PyTypeObject *>(o.test_result));

    PyObject *d = PyDict_New();
    PyObject *items = d ? PyObject_GetAttr(d, names.items) : nullptr;
    if (items && PyCFunction_Check(items))
        o.dict_items = PyCFunction_GET_FUNCTION(items);
    Py_XDECREF(items);
    Py_XDECREF(d);
    if (!o.dict_items || !o.object_class_descr || !watched)
        return false;
    o.ready = true;
    if (!originals_intact())
        return false;
    record_value_readers();
    return true;
}

}  // namespace

bool result_readers_native() { return results_native(); }

bool counter_readers_native() { return counters_native(); }

bool result_slots(PyObject *o, PyObject **value, PyObject **reason, PyObject **data) {
    if (!Py_IS_TYPE(o, reinterpret_cast<PyTypeObject *>(orig.test_result)))
        return false;
    PyObject *got[Originals::kResultFields];
    for (int i = 0; i < Originals::kResultFields; ++i) {
        got[i] = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + orig.result_offsets[i]);
        if (!got[i])
            return false;  // unset: the property's AttributeError
    }
    *value = Py_NewRef(got[0]);
    *reason = Py_NewRef(got[1]);
    *data = Py_NewRef(got[2]);
    return true;
}

int counter_totals(PyObject *o, PyObject **total, PyObject **rate) {
    if (!Py_IS_TYPE(o, reinterpret_cast<PyTypeObject *>(orig.result_counter)))
        return 0;
    PyObject *data = PyObject_GetAttr(o, names.data);
    if (!data)
        return -1;
    long long t;
    double r;
    int done = 0;
    if (PyDict_CheckExact(data) && plain_counts(data) && native_counts(data, &t, &r)) {
        *total = PyLong_FromLongLong(t);
        *rate = *total ? PyFloat_FromDouble(r) : nullptr;
        if (!*rate) {
            Py_CLEAR(*total);
            done = -1;
        } else {
            done = 1;
        }
    }
    Py_DECREF(data);
    return done;
}

bool result_outside_ignore(PyObject *v) {
    const Originals &o = orig;
    // An exact date-time's comparison with anything but a date answers
    // NotImplemented, in C.
    if (PyDateTimeAPI && Py_IS_TYPE(v, PyDateTimeAPI->DateTimeType))
        return true;
    auto *tr = reinterpret_cast<PyTypeObject *>(o.test_result);
    if (!o.result_eq_known || Py_TYPE(v) != tr)
        return false;
    // The class as recorded (so __eq__ is the recorded function), isinstance()
    // asking no metaclass, and the names __eq__ reads bound as at import:
    // None, [] and {} then each compare unequal without a side effect.
    if (!Py_IS_TYPE(tr, &PyType_Type) || tr->tp_richcompare != o.result_eq_slot ||
        !unchanged(tr, orig.result_w))
        return false;
    auto *fn = reinterpret_cast<PyFunctionObject *>(o.result_eq);
    return fn->func_code == o.result_eq_code && lookup(fn->func_globals, o.s_TestResult) == o.test_result &&
           !lookup(fn->func_globals, o.s_isinstance) &&
           PyDict_CheckExact(fn->func_builtins) &&
           lookup(fn->func_builtins, o.s_isinstance) == o.isinstance_builtin;
}

namespace {

// Whether the framework's result class, its +, its severity and the names
// they read are as recorded.
bool result_add_intact() {
    const Originals &o = orig;
    auto *tr = reinterpret_cast<PyTypeObject *>(o.test_result);
    if (!o.result_add_known || !Py_IS_TYPE(tr, &PyType_Type) || tr->tp_as_number->nb_add != o.result_nb_add ||
        tr->tp_as_number->nb_inplace_add || !unchanged(tr, orig.result_w))
        return false;
    if (PyFunction_GET_CODE(o.result_add) != o.result_add_code ||
        PyFunction_GET_CODE(o.result_radd) != o.result_radd_code ||
        !property_unchanged(o.severity_prop, o.severity_fget, o.severity_code))
        return false;
    PyObject *g = o.result_globals, *b = o.result_builtins;
    return lookup(g, o.s_TestResult) == o.test_result && !lookup(g, o.s_isinstance) && !lookup(g, o.s_type) &&
           !lookup(g, o.s_int) && lookup(b, o.s_isinstance) == o.isinstance_builtin &&
           lookup(b, o.s_type) == o.type_builtin && lookup(b, o.s_int) == o.int_builtin;
}

// _SEVERITY[r._value] as an exact int, or nullptr (borrowed; no error set):
// then the generic + runs and raises, or not, exactly.
PyObject *severity_of(PyObject *r) {
    PyObject *table = lookup(orig.result_globals, orig.s_SEVERITY);
    PyObject *value = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(r) + orig.result_offsets[0]);
    if (!table || !PyDict_CheckExact(table) || !value || !PyUnicode_CheckExact(value))
        return nullptr;
    PyObject *rank = lookup(table, value);
    return rank && PyLong_CheckExact(rank) ? rank : nullptr;
}

// The counts dictionary of an exact ResultCounter whose item access is the
// reference's, for an exact str key; nullptr otherwise (borrowed, no error).
PyObject *counts_for(PyObject *c, PyObject *key) {
    const Originals &o = orig;
    auto *rc = reinterpret_cast<PyTypeObject *>(o.result_counter);
    if (!o.counter_items_known || !Py_IS_TYPE(c, rc) || !PyUnicode_CheckExact(key) ||
        rc->tp_as_mapping->mp_subscript != o.counter_mp_subscript ||
        rc->tp_as_mapping->mp_ass_subscript != o.counter_mp_ass_subscript || !unchanged(rc, orig.counter_w) ||
        PyFunction_GET_CODE(o.counter_get) != o.counter_get_code ||
        PyFunction_GET_CODE(o.counter_set) != o.counter_set_code)
        return nullptr;
    PyObject *data = *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(c) + o.counter_data_offset);
    return data && PyDict_CheckExact(data) ? data : nullptr;
}

}  // namespace

int counter_get(PyObject *c, PyObject *key, PyObject **out) {
    PyObject *data = counts_for(c, key);
    if (!data)
        return 0;
    PyObject *v = PyDict_GetItemWithError(data, key);
    if (!v) {
        if (PyErr_Occurred())
            return -1;
        v = orig.zero;
    }
    *out = Py_NewRef(v);
    return 1;
}

int counter_set(PyObject *c, PyObject *key, PyObject *value) {
    PyObject *data = counts_for(c, key);
    if (!data)
        return 0;
    return PyDict_SetItem(data, key, value) < 0 ? -1 : 1;
}

int add_results(PyObject *a, PyObject *b, PyObject **out) {
    auto *tr = reinterpret_cast<PyTypeObject *>(orig.test_result);
    if (!orig.result_add_known || !Py_IS_TYPE(b, tr) || !result_add_intact())
        return 0;
    if (PyLong_CheckExact(a)) {
        // int + result: int declines, then __radd__ answers for exactly 0.
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(a, &overflow);
        if (v != 0 || overflow)
            return 0;
        *out = Py_NewRef(b);
        return 1;
    }
    if (!Py_IS_TYPE(a, tr))
        return 0;
    // other.severity > self.severity, the other's first.
    PyObject *sb = severity_of(b), *sa = sb ? severity_of(a) : nullptr;
    if (!sa)
        return 0;
    int higher = PyObject_RichCompareBool(sb, sa, Py_GT);
    if (higher < 0) {
        PyErr_Clear();
        return 0;
    }
    *out = Py_NewRef(higher ? b : a);
    return 1;
}

int init_json(PyObject *) {
    orig.ready = record_originals();
    if (PyErr_Occurred())
        PyErr_Clear();
    return 0;
}

namespace {

// Writes {"version": version, "report": value}, or value alone when version
// is null; declines as try_dump_json says.
PyObject *write_text(PyObject *version, PyObject *value) {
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
    if (ok) {
        Py_XINCREF(version);
        try {
            Writer w(version ? 1 << 16 : 1 << 10);
            if (version)
                ok = w.lit("{\"version\": ") && w.value(version) && w.lit(", \"report\": ") &&
                     w.value(value) && w.lit("}");
            else
                ok = w.value(value);
            text = ok ? w.finish() : nullptr;
        } catch (const std::bad_alloc &) {
            // Only the cycle stack allocates in C++; the generic route may
            // still have the memory it needs.
            text = nullptr;
        }
        Py_XDECREF(version);
    }
    while (held-- > 0)
        Py_LeaveRecursiveCall();
    if (!text && PyErr_Occurred()) {
        // Interruptions are passed on; anything else is the generic route's
        // to raise (or not) exactly.
        if (PyErr_ExceptionMatches(PyExc_Exception))
            PyErr_Clear();
    }
    return text;
}

}  // namespace

PyObject *try_dump_json(PyObject *node) {
    if (!originals_intact())
        return nullptr;
    PyObject *version = lookup(module_dict, names.g_VERSION);
    if (!version)
        return nullptr;  // the generic route raises the NameError
    return write_text(version, node);
}

PyObject *try_dump_value(PyObject *value) {
    if (!originals_intact())
        return nullptr;
    return write_text(nullptr, value);
}

}  // namespace kivra::campaign::fast
