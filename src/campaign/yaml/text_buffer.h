// The YAML emitter's output, written into a str of its own. A document is as
// large as its tree (about 840 bytes a section). A big one is cut to its
// length in place and handed out as it is: copying it into a new str at the
// end cost a second pass over the whole text and as many fresh pages again
// (a quarter of a gigabyte at 306,000 sections). A smaller one is copied
// into a str of its exact size, as before: its buffer, freed at once, is
// reused by the allocator for the next document's, where a buffer cut in
// place would leave a hole of the wrong size and every document would map
// fresh memory (at 3,060 sections: 625 page faults a document against none).
//
// The str nobody else sees before take() is an ASCII one, grown by
// PyUnicode_Resize, which the host uses the same way for texts it builds. The
// emitter writes ASCII only (yaml/emitter.h), so the text is a valid ASCII
// str once cut to its length.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>

#include "common/byte_buffer.h"  // KIVRA_HOT

namespace kivra::campaign::yaml {

class TextBuffer {
public:
    TextBuffer() = default;
    ~TextBuffer() { Py_XDECREF(str_); }
    TextBuffer(const TextBuffer &) = delete;
    TextBuffer &operator=(const TextBuffer &) = delete;

    const char *data() const { return data_; }
    std::size_t size() const { return size_; }

    // The next n bytes to write, counted as written (there is always storage
    // once anything was asked for, so that a copy of none has a
    // destination). Throws std::bad_alloc when the str cannot grow (the fast
    // path's runner makes that the MemoryError).
    KIVRA_HOT char *room(std::size_t n) {
        if (!data_ || n > capacity_ - size_)
            grow(n);
        char *at = data_ + size_;
        size_ += n;
        return at;
    }
    KIVRA_HOT void append(const char *p, std::size_t n) { std::memcpy(room(n), p, n); }
    KIVRA_HOT void append(std::string_view s) { append(s.data(), s.size()); }
    KIVRA_HOT void append(std::size_t n, char c) { std::memset(room(n), c, n); }  // n copies of c
    KIVRA_HOT void push_back(char c) { *room(1) = c; }

    // The text as a str (a new reference; nullptr with MemoryError set).
    // The buffer is empty afterwards.
    PyObject *take() {
        const auto len = static_cast<Py_ssize_t>(size_);
        if (!str_ || capacity_ < kInPlaceFrom) {
            PyObject *s = PyUnicode_New(len, 127);
            if (s && len)
                std::memcpy(PyUnicode_DATA(s), data_, size_);
            size_ = 0;
            return s;
        }
        if (PyUnicode_Resize(&str_, len) < 0)
            return nullptr;  // str_ is still the one it was
        PyObject *s = str_;
        str_ = nullptr;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return s;
    }

private:
    // From this size on the allocator maps every block afresh whatever was
    // freed before (glibc's largest dynamic mmap threshold on 64-bit).
    static constexpr std::size_t kInPlaceFrom = std::size_t{32} << 20;

    void grow(std::size_t n) {
        std::size_t capacity = capacity_ ? capacity_ : std::size_t{1} << 16;
        while (capacity - size_ < n)
            capacity *= 2;
        if (capacity > static_cast<std::size_t>(PY_SSIZE_T_MAX / 2))
            throw std::bad_alloc();
        const auto len = static_cast<Py_ssize_t>(capacity);
        if (!str_) {
            str_ = PyUnicode_New(len, 127);
            if (!str_) {
                PyErr_Clear();
                throw std::bad_alloc();
            }
        } else if (PyUnicode_Resize(&str_, len) < 0) {
            PyErr_Clear();  // str_ is still the one it was
            throw std::bad_alloc();
        }
        data_ = static_cast<char *>(PyUnicode_DATA(str_));
        capacity_ = capacity;
    }

    PyObject *str_ = nullptr;  // the text's own str, its length the capacity
    char *data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace kivra::campaign::yaml
