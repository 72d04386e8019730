// The text of the native JSON writer: an ASCII str grown in place, with the
// host encoder's spelling of strings (ensure_ascii), integers and floats.
// Inline: these are the writer's innermost loops. Every function answers as
// the C API does: 0, or -1 with the exception set.
#pragma once

#include <Python.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace kivra::campaign::json {

// Characters of a JSON string that the host's ensure_ascii encoder writes as
// they are: printable ASCII except the quote and the backslash.
struct SafeTable {
    bool safe[256];
    constexpr SafeTable() : safe() {
        for (int c = 0; c < 256; ++c)
            safe[c] = c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
    }
};
inline constexpr SafeTable kSafe;
inline constexpr char kHex[] = "0123456789abcdef";

class Text {
public:
    // first_capacity: the text's first allocation (a whole document is
    // large, a single value mostly small).
    explicit Text(size_t first_capacity) : first_cap_(first_capacity) {}
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() {
        Py_XDECREF(text_);
        if (cache_) {
            for (size_t i = 0; i < kCacheSlots; ++i)
                Py_XDECREF(cache_[i].str);
            delete[] cache_;
        }
    }

    int put(const char *s, size_t n) {
        if (reserve(n) < 0)
            return -1;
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
        return 0;
    }
    template <size_t N>
    int lit(const char (&s)[N]) {
        return put(s, N - 1);
    }
    // A str (or subclass) as a JSON string.
    int string(PyObject *s);
    // int.__repr__, which the host encoder uses for int and its subclasses.
    int integer(PyObject *o);
    int whole(long long v) {
        char tmp[24];
        auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
        return put(tmp, static_cast<size_t>(r.ptr - tmp));
    }
    int floating(double x);
    // The text, as a new reference; nullptr with the exception set.
    PyObject *finish() {
        if (reserve(1) < 0 || PyUnicode_Resize(&text_, static_cast<Py_ssize_t>(len_)) < 0)
            return nullptr;
        PyObject *t = text_;
        text_ = nullptr;
        return t;
    }

private:
    int reserve(size_t n) {
        if (cap_ - len_ >= n)
            return 0;
        size_t cap = cap_ ? cap_ : first_cap_;
        while (cap - len_ < n)
            cap *= 2;
        if (!text_ ? !(text_ = PyUnicode_New(static_cast<Py_ssize_t>(cap), 127))
                   : PyUnicode_Resize(&text_, static_cast<Py_ssize_t>(cap)) < 0)
            return -1;
        buf_ = static_cast<char *>(PyUnicode_DATA(text_));
        cap_ = cap;
        return 0;
    }
    int escaped(PyObject *s);

    // Short strings recur (keys above all): their text is kept, keyed by the
    // object, which is held so that its address cannot be reused meanwhile.
    struct CachedText {
        PyObject *str;
        unsigned char len;
        char text[55];
    };
    static constexpr size_t kCacheSlots = 256;
    static constexpr Py_ssize_t kCachedLength = 24;

    const size_t first_cap_;
    PyObject *text_ = nullptr;
    char *buf_ = nullptr;
    size_t len_ = 0, cap_ = 0;
    CachedText *cache_ = nullptr;
};

inline int Text::string(PyObject *s) {
    // A single value mostly holds few strings: the cache would cost more
    // than it saves.
    if (!PyUnicode_CheckExact(s) || PyUnicode_GET_LENGTH(s) > kCachedLength ||
        first_cap_ < (1 << 16))
        return escaped(s);
    if (!cache_) {
        cache_ = new (std::nothrow) CachedText[kCacheSlots]();
        if (!cache_)
            return escaped(s);
    }
    CachedText &c = cache_[(reinterpret_cast<uintptr_t>(s) >> 4) % kCacheSlots];
    if (c.str == s)
        return put(c.text, c.len);
    const size_t start = len_;
    if (escaped(s) < 0)
        return -1;
    const size_t n = len_ - start;
    if (n <= sizeof c.text) {
        Py_INCREF(s);
        Py_XSETREF(c.str, s);
        c.len = static_cast<unsigned char>(n);
        std::memcpy(c.text, buf_ + start, n);
    }
    return 0;
}

inline int Text::escaped(PyObject *s) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(s) < 0)
        return -1;
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    // Worst case: every character an escape, astral ones as two.
    const size_t per_char = kind == PyUnicode_4BYTE_KIND ? 12 : 6;
    if (reserve(static_cast<size_t>(n) * per_char + 2) < 0)
        return -1;
    char *out = buf_ + len_;
    *out++ = '"';
    auto escape = [&out](Py_UCS4 c) {
        switch (c) {
            case '"':
                *out++ = '\\';
                *out++ = '"';
                return;
            case '\\':
                *out++ = '\\';
                *out++ = '\\';
                return;
            case '\n':
                *out++ = '\\';
                *out++ = 'n';
                return;
            case '\r':
                *out++ = '\\';
                *out++ = 'r';
                return;
            case '\t':
                *out++ = '\\';
                *out++ = 't';
                return;
            case '\b':
                *out++ = '\\';
                *out++ = 'b';
                return;
            case '\f':
                *out++ = '\\';
                *out++ = 'f';
                return;
            default:
                break;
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
    return 0;
}

inline int Text::integer(PyObject *o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred())
        return -1;
    if (!overflow)
        return whole(v);
    PyObject *text = PyLong_Type.tp_repr(o);
    if (!text)
        return -1;
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(text, &n);
    int r = s ? put(s, static_cast<size_t>(n)) : -1;
    Py_DECREF(text);
    return r;
}

// float.__repr__ (the shortest text that reads back as the same float, in
// exponent form below 1e-4 and from 1e16 up), and the encoder's words for
// the non-finite values.
inline int Text::floating(double x) {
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

}  // namespace kivra::campaign::json
