// The framework's result values (TestResult) and result counters
// (ResultCounter) as the campaign module reads and combines them natively.
//
// Every native reader here stands in for a piece of the framework's Python
// code (a property, __eq__, __add__, item access) and is used only while that
// code, its class and the names it reads are the objects recorded at import;
// otherwise the callers take the generic route, which runs the Python code.
// Nodes and writers both build on this; it depends on neither.
#pragma once

#include <Python.h>

#include "common/guard.h"

namespace kivra::campaign::values {

// Records the framework's classes bound in the module and the code the
// readers below stand in for. Call during module initialisation, after the
// module's globals are bound and before the writers record theirs. It never
// fails the import: what is not as expected just stays on the generic route.
// Always returns 0.
int init(PyObject *module);

// Whether v is an exact date-time, or a result value whose class and __eq__
// are the framework's as recorded at import, so that v compares unequal to
// None, [] and {} without running any code (the answer `v in VALUE_IGNORE`
// would give).
bool result_outside_ignore(PyObject *v);

// Native readers of the framework's result values and counters, shared by
// the writers. The two checks tell, at the start of a document, whether the
// classes and their properties are still as recorded at import; only then
// may the readers below replace the properties for that document.
bool result_readers_native();
bool counter_readers_native();
// value, reason and data of an exact TestResult from its slots (new
// references); false when it is not one or a slot is unset.
bool result_slots(PyObject *o, PyObject **value, PyObject **reason, PyObject **data);
// total and success_rate of an exact ResultCounter as its properties compute
// them (new references): done, declined (leave it to the properties), or
// error.
guard::Outcome counter_totals(PyObject *o, PyObject **total, PyObject **rate);
// The same for a counter o whose data (already read) is data, as plain
// numbers, when o is an exact ResultCounter and data an exact dict of str
// keys and scalar values whose sums are exact: true done, false leave it to
// the properties (no error set).
bool native_totals(PyObject *o, PyObject *data, long long *total, double *rate);

// a + b (and a += b: the class has no __iadd__) for the framework's result
// values without running their Python code, while TestResult's +, its
// severity and the names they read are those recorded at import: done with
// the sum, or declined (PyNumber_Add then gives the exact result or error).
guard::Outcome add_results(PyObject *a, PyObject *b);

// counter[key] and counter[key] = value for the framework's result counters
// and text keys, while ResultCounter's item access is the one recorded at
// import: done (counter_get: with the count), declined (use PyObject_GetItem
// / PyObject_SetItem), or error.
guard::Outcome counter_get(PyObject *c, PyObject *key);
guard::Outcome counter_set(PyObject *c, PyObject *key, PyObject *value);
// target[key] = source[key] for each of keys, as those calls in turn do
// it, in one pass: done while both are exact ResultCounters with the
// recorded item access whose data hold only text keys and plain scalar
// values (no key's comparison, no value's release can run code between the
// steps); declined (nothing written) otherwise, or error.
guard::Outcome copy_counts(PyObject *source, PyObject *target, PyObject *const *keys, int n);

}  // namespace kivra::campaign::values
