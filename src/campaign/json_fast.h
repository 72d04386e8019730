// Set-up of the native JSON writer (json_fast.cpp).
#pragma once

#include <Python.h>

#include "state.h"

namespace kivra::campaign {
// The JSON writer's part of the module state.
struct JsonState {
    // What the writer relies on, recorded at import: the route to the host
    // encoder (checked before each document), and what JSONDumper.default
    // reads at each call (checked again whenever Python code may have run
    // half way).
    guard::GuardSet route_guards, dispatch_guards;
    // dump_json: native (the writer gave the text or the generic route's
    // exception) or generic (it declined before any Python code ran).
    guard::Routes route{"dump_json"};
};
}  // namespace kivra::campaign

namespace kivra::campaign::fast {
// Records the objects the generic JSON route goes through, as the module bound
// them at import, so that later calls can tell whether any was rebound or
// modified. Call once, at the very end of module initialisation. It never
// fails the import: when something is not as expected the writer just stays
// off (every try_dump_json declines). Always returns 0.
int init_json(PyObject *module);

// The native JSON writer of the whole results document: done (the text),
// declined (no Python code has run: the caller takes the generic route), or
// error (the generic route's exception, set).
guard::Outcome try_dump_json(PyObject *node);

// json.dumps(value, cls=JSONDumper) written natively, as try_dump_json writes
// a whole document: done (the text), declined (the generic call then gives
// the exact text or error) or error (set: an interruption, or, once Python
// code ran, the generic route's own error).
guard::Outcome try_dump_value(PyObject *value);
}  // namespace kivra::campaign::fast
