// The writer of the pretty report text: names, text and attribute values as
// the serialiser writes them and the parser gives them back, checked for what
// the round trip would reject. Shared by the element-tree writer
// (xml_fast.cpp) and the builder-record writer (xml_records.cpp).
#pragma once

#include "chronicle/chronicle.h"
#include "common/byte_buffer.h"

#include <cstdint>
#include <cstring>

namespace kivra::chronicle::xml_fast {

using Buffer = kivra::ByteBuffer;

class Writer {
public:
    Buffer out;
    // Whether a code point beyond ASCII was written.
    bool non_ascii = false;

    Writer() = default;
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;
    ~Writer() {
        for (PyObject *&s : known_)
            Py_CLEAR(s);
    }

    // Appends a text or tail value (after the parser's line-end handling),
    // false if it holds a character the parser rejects.
    bool text(PyObject *s) { return chars(s, false); }
    bool attr(PyObject *s) { return chars(s, true); }

    // Appends a tag or attribute name, false unless it is a plain ASCII XML
    // name that namespace processing leaves alone (no colon, not xmlns...).
    bool name(PyObject *s) {
        // A report names its elements with a few str objects over and over.
        PyObject *&known = known_[(reinterpret_cast<std::uintptr_t>(s) >> 4) % kKnown];
        if (known == s) {
            out.append(reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(s)),
                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(s)));
            return true;
        }
        if (!PyUnicode_CheckExact(s) || !ready(s) || !PyUnicode_IS_ASCII(s))
            return false;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        const char *p = reinterpret_cast<const char *>(PyUnicode_1BYTE_DATA(s));
        if (n == 0 || !name_start(p[0]))
            return false;
        for (Py_ssize_t i = 1; i < n; ++i)
            if (!name_start(p[i]) && !(p[i] >= '0' && p[i] <= '9') && p[i] != '-' && p[i] != '.')
                return false;
        if (p[0] == 'x' && n >= 5 && std::memcmp(p, "xmlns", 5) == 0)
            return false;
        out.append(p, static_cast<std::size_t>(n));
        // Held, so that no other object can take its address meanwhile.
        Py_XSETREF(known, Py_NewRef(s));
        return true;
    }

    KIVRA_HOT void indent(std::size_t level) { out.append(2 * level, ' '); }

private:
    // Names already found valid in this document, by address.
    static constexpr std::size_t kKnown = 64;
    PyObject *known_[kKnown] = {};

    KIVRA_HOT static bool name_start(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    }

    static bool ready(PyObject *s) {
#if PY_VERSION_HEX < 0x030C0000
        return PyUnicode_READY(s) == 0;
#else
        (void)s;
        return true;
#endif
    }

    bool chars(PyObject *s, bool attr) {
        if (!ready(s))
            return false;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND:
                return run(PyUnicode_1BYTE_DATA(s), n, attr);
            case PyUnicode_2BYTE_KIND:
                return run(PyUnicode_2BYTE_DATA(s), n, attr);
            default:
                return run(PyUnicode_4BYTE_DATA(s), n, attr);
        }
    }

    template <typename Ch>
    bool run(const Ch *p, Py_ssize_t n, bool attr) {
        const std::uint8_t *cls = attr ? state.xml.attr_class : state.xml.text_class;
        Py_ssize_t i = 0;
        while (i < n) {
            // Plain ASCII in one go.
            Py_ssize_t start = i;
            while (i < n && p[i] < 0x80 && cls[p[i]] == 0)
                ++i;
            if (i > start) {
                if constexpr (sizeof(Ch) == 1) {
                    out.append(reinterpret_cast<const char *>(p + start),
                               static_cast<std::size_t>(i - start));
                } else {
                    out.reserve(static_cast<std::size_t>(i - start));
                    for (Py_ssize_t j = start; j < i; ++j)
                        out.push_back(static_cast<char>(p[j]));
                }
                if (i == n)
                    break;
            }
            const Py_UCS4 c = p[i++];
            non_ascii |= c >= 0x80;
            if (c < 0x80) {
                if (cls[c] == 1)
                    return false;
                special(c, attr, i < n && p[i] == '\n');
            } else if (c < 0x800) {
                const char b[2] = {static_cast<char>(0xc0 | (c >> 6)),
                                   static_cast<char>(0x80 | (c & 0x3f))};
                out.append(b, 2);
            } else if (c < 0x10000) {
                // Lone surrogates, U+FFFE and U+FFFF are no XML characters.
                if ((c >= 0xd800 && c <= 0xdfff) || c == 0xfffe || c == 0xffff)
                    return false;
                const char b[3] = {static_cast<char>(0xe0 | (c >> 12)),
                                   static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
                                   static_cast<char>(0x80 | (c & 0x3f))};
                out.append(b, 3);
            } else {
                const char b[4] = {static_cast<char>(0xf0 | (c >> 18)),
                                   static_cast<char>(0x80 | ((c >> 12) & 0x3f)),
                                   static_cast<char>(0x80 | ((c >> 6) & 0x3f)),
                                   static_cast<char>(0x80 | (c & 0x3f))};
                out.append(b, 4);
            }
        }
        return true;
    }

    // A character of class 2; lf_next tells whether a line feed follows.
    void special(Py_UCS4 c, bool attr, bool lf_next) {
        switch (c) {
            case '&':
                out.lit("&amp;");
                break;
            case '<':
                out.lit("&lt;");
                break;
            case '>':
                out.lit("&gt;");
                break;
            case '"':
                out.lit("&quot;");
                break;
            case '\r':
                if (attr)
                    out.lit("&#13;");
                else if (!lf_next)  // CR LF and lone CR are one line end, LF
                    out.push_back('\n');
                break;
            case '\n':
                out.lit("&#10;");
                break;
            case '\t':
                out.lit("&#9;");
                break;
            default:
                out.push_back(static_cast<char>(c));
        }
    }
};

}  // namespace kivra::chronicle::xml_fast
