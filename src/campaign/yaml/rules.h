// What ResultCounter_representer makes of a counter, for both of its users:
// the representer itself (encoding/representers.cpp) and the native YAML writer, which
// takes the same steps where it reads a counter itself (yaml/writer.cpp).
// Under both of them, above the nodes.
//
// The rule, in the order it runs: list(data.items()), then data.total, then
// data.success_rate (each read once); then each listed item unpacked as
// `key, value = item`, in order. An item whose key a dict would take for
// "total" (or "success_rate") holds the computed value in its own place; the
// computed ones not held so are appended, "total" first. The result is the
// list of pairs handed to represent_mapping (which keeps its order), so the
// mapping holds each of the two keys once, as the JSON text does.
#pragma once

#include <Python.h>

namespace kivra::campaign::rules {

// Makes what the rules below call. Called once, while the dumpers are made.
// Returns 0, or -1 with an exception set.
int init_yaml_rules();

// The namespace that running `source` leaves (a new reference; nullptr with
// the exception set on error).
PyObject *run_source(const char *source);

// `key, value = item` as the host unpacks it (a new tuple of two, or nullptr
// with the host's own error set): a tuple or list of two runs no code;
// anything else is unpacked by Python code, which may run the item's own.
PyObject *unpack_pair(PyObject *item);

// Whether a dict holding `key` would take it for "total" (1) or
// "success_rate" (2), or for neither (0): the same object, or a hashable key
// of the same hash that compares equal to it. -1 with an exception set when
// its hash or comparison raised. For an exact str no code runs.
int counter_entry(PyObject *key);

// The pairs for represent_mapping from the counter's listed items (a list
// nobody else holds) and its computed total and success_rate: a new list, or
// nullptr with the exception set.
PyObject *counter_pairs(PyObject *listed, PyObject *total, PyObject *rate);

}  // namespace kivra::campaign::rules
