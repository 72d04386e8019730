// Set-up of the native JSON writer (json_fast.cpp).
#pragma once

#include <Python.h>

namespace kivra::campaign::fast {
// Records the objects the generic JSON route goes through, as the module bound
// them at import, so that later calls can tell whether any was rebound or
// modified. Call once, at the very end of module initialisation. It never
// fails the import: when something is not as expected the writer just stays
// off (every try_dump_json declines). Always returns 0.
int init_json(PyObject *module);

// json.dumps(value, cls=JSONDumper) written natively, as try_dump_json writes
// a whole document: a new reference to the text, or nullptr with no
// exception set when it declines (then the generic call gives the exact
// text or error), or with an interruption set.
PyObject *try_dump_value(PyObject *value);

// Whether v is an exact date-time, or a result value whose class and __eq__
// are the framework's as recorded at import, so that v compares unequal to
// None, [] and {} without running any code (the answer `v in VALUE_IGNORE`
// would give).
bool result_outside_ignore(PyObject *v);

// Native readers of the framework's result values and counters, shared with
// the YAML writer. The two checks tell, at the start of a document, whether
// the classes and their properties are still as recorded at import; only then
// may the readers below replace the properties for that document.
bool result_readers_native();
bool counter_readers_native();
// value, reason and data of an exact TestResult from its slots (new
// references); false when it is not one or a slot is unset.
bool result_slots(PyObject *o, PyObject **value, PyObject **reason, PyObject **data);
// total and success_rate of an exact ResultCounter as its properties compute
// them (new references): 1 done, 0 leave it to the properties, -1 error.
int counter_totals(PyObject *o, PyObject **total, PyObject **rate);

// a + b (and a += b: the class has no __iadd__) for the framework's result
// values without running their Python code, while TestResult's +, its
// severity and the names they read are those recorded at import: 1 with the
// sum in *out (a new reference), 0 when it is not done here (nothing set:
// PyNumber_Add then gives the exact result or error).
int add_results(PyObject *a, PyObject *b, PyObject **out);

// counter[key] and counter[key] = value for the framework's result counters
// and text keys, while ResultCounter's item access is the one recorded at
// import: 1 done (counter_get: the count in *out, a new reference), 0 not
// done here (use PyObject_GetItem / PyObject_SetItem), -1 error.
int counter_get(PyObject *c, PyObject *key, PyObject **out);
int counter_set(PyObject *c, PyObject *key, PyObject *value);
}  // namespace kivra::campaign::fast
