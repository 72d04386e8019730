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
}  // namespace kivra::campaign::fast
