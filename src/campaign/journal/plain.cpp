// Plain data as the journal writes it (plain.h).
#include "campaign/journal/plain.h"

#include <datetime.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <string_view>

namespace kivra::campaign::journal {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escapes what JSON must not hold raw; everything else, UTF-8 included, is
// copied as it is.
void append_escaped(ByteBuffer &out, const char *p, size_t n) {
    out.push_back('"');
    const char *run = p;
    // run marks the first byte not yet copied, so plain stretches go out in one append. For a"b
    // the loop copies a, writes \" and moves run to b, which the append after the loop copies.
    for (const char *end = p + n; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(run, static_cast<size_t>(p - run));
        run = p + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default: {
                char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(u, 6);
            }
        }
    }
    out.append(run, static_cast<size_t>(p - run));
    out.push_back('"');
}

bool append_number(ByteBuffer &out, PyObject *v) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) {
        // -1 is also an ordinary value; only a pending exception makes it a failure.
        if (n == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        append_int(out, n);
        return true;
    }
    // A big exact int: its decimal text, which int() reads back.
    PyObject *text = PyLong_Type.tp_repr(v);
    // u points into text, so it must be copied before text is released; afterwards it is only
    // compared with null.
    const char *u = text ? PyUnicode_AsUTF8(text) : nullptr;
    if (u)
        out.append(u);
    Py_XDECREF(text);
    if (!u)
        PyErr_Clear();
    return u != nullptr;
}

bool append_float(ByteBuffer &out, double d) {
    // JSON has no form for NaN or the infinities.
    if (!std::isfinite(d))
        return false;
    // Format 'r' gives the shortest text that reads back as the same double, and the flag keeps
    // 1.0 from becoming 1, which would read back as an int.
    char *text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    out.append(text);
    PyMem_Free(text);
    return true;
}

// Recursive writer that takes exact built-in types only, so no subclass's own code can run. It
// does not roll back: for [1, object()] it returns false with "[1," already in out.
bool append_value(ByteBuffer &out, PyObject *v, int depth) {
    if (v == Py_None) {
        out.append("null");
        return true;
    }
    if (v == Py_True || v == Py_False) {
        out.append(v == Py_True ? "true" : "false");
        return true;
    }
    if (PyUnicode_CheckExact(v))
        return append_text(out, v);
    if (PyLong_CheckExact(v))
        return append_number(out, v);
    if (PyFloat_CheckExact(v))
        return append_float(out, PyFloat_AS_DOUBLE(v));
    // Scalars were handled above, so this limits containers only. It also ends the recursion for a
    // list or dict that contains itself.
    if (depth >= kPlainDepth)
        return false;
    if (PyList_CheckExact(v)) {
        out.push_back('[');
        // Only exact built-in values are read: nothing can change the list
        // while it is walked.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v); ++i) {
            if (i)
                out.push_back(',');
            if (!append_value(out, PyList_GET_ITEM(v, i), depth + 1))
                return false;
        }
        out.push_back(']');
        return true;
    }
    if (PyDict_CheckExact(v)) {
        out.push_back('{');
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool first = true;
        while (PyDict_Next(v, &pos, &key, &value)) {
            // JSON keys are strings; a key 1 written as "1" would not read back as the same key.
            if (!PyUnicode_CheckExact(key))
                return false;
            if (!first)
                out.push_back(',');
            first = false;
            if (!append_text(out, key))
                return false;
            out.push_back(':');
            if (!append_value(out, value, depth + 1))
                return false;
        }
        out.push_back('}');
        return true;
    }
    return false;
}

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // January and February count as the end of the year before, which puts the leap day last.
    // 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
    // 719468 is 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

// Must succeed before datetimes are recognised: until then immutable_scalar and naive_micros
// return false for them. On -1 the import's exception stays set.
int prepare_plain() {
    if (!PyDateTimeAPI)
        PyDateTime_IMPORT;
    return PyDateTimeAPI ? 0 : -1;
}

// s must be a str. One with a lone surrogate has no UTF-8 form: the error is cleared and out is
// unchanged. The string owns the UTF-8 bytes, so nothing is freed here.
bool append_text(ByteBuffer &out, PyObject *s) {
    Py_ssize_t n;
    const char *u = PyUnicode_AsUTF8AndSize(s, &n);
    if (!u) {
        PyErr_Clear();
        return false;
    }
    append_escaped(out, u, static_cast<size_t>(n));
    return true;
}

bool append_plain(ByteBuffer &out, PyObject *v) {
    return append_value(out, v, 0);
}

void append_int(ByteBuffer &out, long long v) {
    // The longest value takes 20 characters with its sign. to_chars adds no terminator, hence the
    // length from r.ptr.
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    out.append(tmp, static_cast<size_t>(r.ptr - tmp));
}

bool immutable_scalar(PyObject *v) {
    if (v == Py_None || v == Py_True || v == Py_False || PyUnicode_CheckExact(v) ||
        PyLong_CheckExact(v) || PyFloat_CheckExact(v))
        return true;
    return PyDateTimeAPI && Py_IS_TYPE(v, PyDateTimeAPI->DateTimeType);
}

// Aware datetimes and subclasses are refused, and *out is then left untouched.
bool naive_micros(PyObject *v, long long *out) {
    if (!PyDateTimeAPI || !Py_IS_TYPE(v, PyDateTimeAPI->DateTimeType) ||
        PyDateTime_DATE_GET_TZINFO(v) != Py_None)
        return false;
    long long days =
        days_from_civil(PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
    // 1970-01-02 00:00:01.5 gives 86401 seconds, then 86401500000 microseconds. Even year 9999
    // fits in a long long.
    long long secs = days * 86400 + PyDateTime_DATE_GET_HOUR(v) * 3600LL +
                     PyDateTime_DATE_GET_MINUTE(v) * 60LL + PyDateTime_DATE_GET_SECOND(v);
    *out = secs * 1000000 + PyDateTime_DATE_GET_MICROSECOND(v);
    return true;
}

// Different texts can share a hash, and std::hash is only consistent within one run of the
// program, so the value should not be stored.
uint64_t hash_text(const ByteBuffer &text) {
    return std::hash<std::string_view>{}(text.view());
}

}  // namespace kivra::campaign::journal
