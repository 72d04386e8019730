// Plain data as the journal writes it: JSON text of values that read back as
// the very same values, made without running any Python code.
//
// Plain data is None, True, False, exact int, exact finite float, exact str
// (that UTF-8 can hold), and exact lists and dicts of plain data with exact
// str keys, nested at most kPlainDepth deep. Anything else (a subclass, a
// tuple, a date-time, a non-finite float, a lone surrogate) is declined:
// json.loads of the text would give back another value.
#pragma once

#include <Python.h>

#include <cstdint>

#include "common/byte_buffer.h"

namespace kivra::campaign::journal {

using kivra::ByteBuffer;

constexpr int kPlainDepth = 64;

// Makes the date-time readers below ready (the datetime module's C API):
// 0, or -1 with an exception set.
int prepare_plain();

// Appends the JSON text of v to out: true, or false when v is not plain
// data (out then holds a partial text the caller cuts off). No exception is
// left set either way.
bool append_plain(ByteBuffer &out, PyObject *v);

// Appends the JSON text of a str known to be exact: false for one UTF-8
// cannot hold (no exception left set).
bool append_text(ByteBuffer &out, PyObject *s);

void append_int(ByteBuffer &out, long long v);

// Whether v cannot change while it is held: None, a bool, an exact int,
// float, str or date-time. Such a value only changes by an assignment.
bool immutable_scalar(PyObject *v);

// Microseconds from 1970-01-01T00:00:00 to the fields of an exact naive
// date-time (its own wall clock, no time zone): false for anything else.
bool naive_micros(PyObject *v, long long *out);

// A 64-bit hash of a text (a fingerprint; never leaves the process).
uint64_t hash_text(const ByteBuffer &text);

}  // namespace kivra::campaign::journal
