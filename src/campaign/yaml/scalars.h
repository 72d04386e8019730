// The scalars of the native YAML writer: what the module's representers
// and the library's make of str, None, bool, int, float, date-times and
// classes, as tag, text and style. Inline: the walk asks for one at every
// value, and the library finish again for a recorded one.
#pragma once

#include <Python.h>

// datetime.h defines its C API pointer in every file that includes it; the
// scalars read date-times by their layout alone and leave it unused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-variable"
#include <datetime.h>
#pragma GCC diagnostic pop

#include <cfenv>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "campaign/yaml/walk.h"

namespace kivra::campaign::yaml {

// str_representer: a text with a line feed loses the white space at its line
// ends and asks for the literal style. 0, or -1 with MemoryError set.
inline int Writer::str_scalar(PyObject *o, Scalar &sc) {
    sc.tag = Tag::Str;
    sc.owner = ref(o);
    sc.text = Text::of(o);
    sc.style = Style::Plain;
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    if (PyUnicode_FindChar(o, '\n', 0, n, 1) < 0)
        return 0;
    int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    // One byte per character stays one byte (Latin-1), wider text takes
    // four; the lines never grow.
    bool narrow = kind == PyUnicode_1BYTE_KIND;
    sc.lines = PyMem_Malloc(static_cast<size_t>(n) * (narrow ? 1 : 4) + 1);
    if (!sc.lines) {
        PyErr_NoMemory();
        return -1;
    }
    auto *narrow_out = static_cast<Py_UCS1 *>(sc.lines);
    auto *wide_out = static_cast<Py_UCS4 *>(sc.lines);
    Py_ssize_t len = 0;
    auto push = [&](Py_UCS4 ch) {
        if (narrow)
            narrow_out[len++] = static_cast<Py_UCS1>(ch);
        else
            wide_out[len++] = ch;
    };
    Py_ssize_t line_start = 0;
    for (Py_ssize_t i = 0; i <= n; ++i) {
        if (i < n && PyUnicode_READ(kind, data, i) != '\n')
            continue;
        Py_ssize_t end = i;
        while (end > line_start && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1)))
            --end;
        for (Py_ssize_t k = line_start; k < end; ++k)
            push(PyUnicode_READ(kind, data, k));
        if (i < n)
            push('\n');
        line_start = i + 1;
    }
    sc.text = {narrow ? 1 : 4, sc.lines, len};
    sc.style = Style::Literal;
    return 0;
}

// str(round(x, p)) for 0 <= p <= 3 and |x| < 1e9 into out (its length), or
// 0 when it does not apply. x * 10**p is
// exact in a 64-bit significand (53 + 10 bits), so rounding it to an integer
// ties-to-even rounds x correctly, and n / 10**p in double is the nearest
// double to the decimal n * 10**-p, as round() makes it. Below 1e9 doubles
// are far denser than 10**-p, so the shortest text that reads back as that
// double is the decimal itself with its trailing zeros dropped (one kept).
inline size_t short_rounded_text(double x, long p, char (&out)[40]) {
    if constexpr (std::numeric_limits<long double>::digits < 64) {
        return 0;
    } else {
        if (p > 3 || !(std::fabs(x) < 1e9))
            return 0;
        static constexpr int kScale[] = {1, 10, 100, 1000};
        long scale = kScale[p];
        long double n =
            std::rintl(static_cast<long double>(x) * scale);  // to nearest, ties to even
        double r = static_cast<double>(n) / static_cast<double>(scale);
        long long m = static_cast<long long>(n < 0 ? -n : n);
        char *q = out;
        if (std::signbit(r))
            *q++ = '-';
        auto res = std::to_chars(q, out + sizeof out, m / scale);
        q = res.ptr;
        *q++ = '.';
        long frac = static_cast<long>(m % scale);
        int digits = static_cast<int>(p);
        char fd[4];
        for (int i = digits - 1; i >= 0; --i) {
            fd[i] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        while (digits > 1 && fd[digits - 1] == '0')
            --digits;
        if (digits == 0)
            fd[digits++] = '0';
        std::memcpy(q, fd, static_cast<size_t>(digits));
        q += digits;
        return static_cast<size_t>(q - out);
    }
}

// float_representer: str(round(x, FLOAT_PRECISION)). 1 made; 0 where
// round() raises (the dumper's own float_representer then raises it); -1.
inline int Writer::float_text(PyObject *o, Scalar &sc) {
    sc.tag = Tag::Float;
    double x = PyFloat_AS_DOUBLE(o);
    if (exact_long_double_) {
        if (size_t n = short_rounded_text(x, precision_, sc.made)) {
            sc.set_made(n);
            return 1;
        }
    }
    double r = x;
    if (std::isfinite(x)) {
        // The digits of format(x, '.Nf') are those round() derives its value
        // from (both correctly rounded, ties to even).
        char *fixed = PyOS_double_to_string(x, 'f', static_cast<int>(precision_), 0, nullptr);
        if (!fixed)
            return -1;
        r = PyOS_string_to_double(fixed, nullptr, nullptr);
        PyMem_Free(fixed);
        if (r == -1.0 && PyErr_Occurred())
            return -1;
        if (!std::isfinite(r))
            return 0;  // round() raises OverflowError there
    }
    char *text = PyOS_double_to_string(r, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text)
        return -1;
    // A double's repr is at most 24 characters: it fits.
    size_t n = std::strlen(text);
    if (n <= sizeof sc.made) {
        std::memcpy(sc.made, text, n);
        sc.set_made(n);
        PyMem_Free(text);
        return 1;
    }
    sc.owner = own(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(n)));
    PyMem_Free(text);
    if (!sc.owner.is_valid())
        return -1;
    sc.text = Text::of(sc.owner.ptr());
    return 1;
}

// Zero-padded decimal digits.
inline char *put_digits(char *p, int v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

// YYYY-MM-DD of a date or date-time (years 1 to 9999).
inline char *put_date(char *p, PyObject *o) {
    p = put_digits(p, PyDateTime_GET_YEAR(o), 4);
    *p++ = '-';
    p = put_digits(p, PyDateTime_GET_MONTH(o), 2);
    *p++ = '-';
    return put_digits(p, PyDateTime_GET_DAY(o), 2);
}

// The scalar node of an object that the representer table writes as one:
// 1 with sc filled in; 0 for everything else, and for the few such
// objects whose scalar this writer does not make itself (a date-time in a
// zone of its own, a float round() cannot round), which the dumper's own
// representer makes; -1 with the exception set.
inline int Writer::scalar_of(PyObject *o, Scalar &sc) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyUnicode_Type) {
        if (str_scalar(o, sc) < 0)
            return -1;
    } else if (o == Py_None) {
        sc.tag = Tag::Null;
        sc.text = Text::ascii("null");
    } else if (t == &PyBool_Type) {
        sc.tag = Tag::Bool;
        sc.text = Text::ascii(o == Py_True ? "true" : "false");
    } else if (t == &PyLong_Type) {
        sc.tag = Tag::Int;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
            auto res = std::to_chars(sc.made, sc.made + sizeof sc.made, v);
            sc.set_made(static_cast<size_t>(res.ptr - sc.made));
        } else {
            if (PyErr_Occurred())
                return -1;
            sc.owner = own(PyObject_Str(o));
            if (!sc.owner.is_valid())
                return -1;
            sc.text = Text::of(sc.owner.ptr());
        }
    } else if (t == &PyFloat_Type) {
        return float_text(o, sc);
    } else if (t == state.yaml.record.datetime_type) {
        sc.tag = Tag::Timestamp;
        PyObject *tz = PyDateTime_DATE_GET_TZINFO(o);
        if (tz == Py_None) {
            // isoformat(' '): microseconds only when there are some.
            char *p = put_date(sc.made, o);
            *p++ = ' ';
            p = put_digits(p, PyDateTime_DATE_GET_HOUR(o), 2);
            *p++ = ':';
            p = put_digits(p, PyDateTime_DATE_GET_MINUTE(o), 2);
            *p++ = ':';
            p = put_digits(p, PyDateTime_DATE_GET_SECOND(o), 2);
            if (int us = PyDateTime_DATE_GET_MICROSECOND(o)) {
                *p++ = '.';
                p = put_digits(p, us, 6);
            }
            sc.set_made(static_cast<size_t>(p - sc.made));
        } else {
            // A fixed-offset zone formats itself without running user code;
            // another zone's utcoffset() is its own code.
            if (Py_TYPE(tz) != state.yaml.record.timezone_type)
                return 0;
            sc.owner = own(PyObject_CallMethodOneArg(o, names.isoformat, names.space));
            if (!sc.owner.is_valid())
                return -1;
            if (!PyUnicode_CheckExact(sc.owner.ptr()))
                return 0;
            sc.text = Text::of(sc.owner.ptr());
        }
    } else if (t == state.yaml.record.date_type) {
        sc.tag = Tag::Timestamp;
        sc.set_made(static_cast<size_t>(put_date(sc.made, o) - sc.made));
    } else if (t == &PyType_Type) {
        // type_representer: repr of a class, never reshaped. A class whose
        // metaclass is not plain `type` has no entry and is not here.
        sc.owner = own(PyObject_Repr(o));
        if (!sc.owner.is_valid())
            return -1;
        sc.tag = Tag::Str;
        sc.text = Text::of(sc.owner.ptr());
    } else {
        return 0;
    }
    return 1;
}

// A scalar node: its tag, whether the literal style was asked for, and its
// value (the representer's text).
inline void Writer::record_scalar(const Scalar &sc, PyObject *source) {
    if (PyUnicode_Check(source) && sc.text.data == PyUnicode_DATA(source) &&
        sc.text.len == PyUnicode_GET_LENGTH(source))
        record(Op::kScalar, sc.tag, sc.style == Style::Literal, Py_NewRef(source));
    else if (sc.owner.is_valid() && !PyUnicode_Check(source) &&
             sc.text.data == PyUnicode_DATA(sc.owner.ptr()))
        record(Op::kScalar, sc.tag, false,
               Py_NewRef(sc.owner.ptr()));  // a text the writer got by a call
    else
        record(Op::kSource, sc.tag, sc.style == Style::Literal, Py_NewRef(source));
}

}  // namespace kivra::campaign::yaml
