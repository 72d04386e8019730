// The native JSON writer (writer.cpp); its state is the module's
// (State::json, json/state.h).
#pragma once

#include <Python.h>

#include "campaign/state.h"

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
