// The native YAML writer (writer.cpp); its state is the module's
// (State::yaml, yaml/state.h).
#pragma once

#include <Python.h>

#include "campaign/state.h"

namespace kivra::campaign::fast {
// Records the objects the generic YAML route goes through, as the module
// bound them, so that later calls can tell whether any was rebound or
// modified. Call once, at the very end of module initialisation: only what
// is recorded there counts. It never fails the import: when something is not
// as expected nothing is recorded and every try_dump_yaml declines. Always
// returns 0.
int init_yaml(PyObject *module);

// The native YAML writer of the whole results document: done (the text),
// declined (no Python code has run: the caller takes the generic route), or
// error (the generic route's exception, set).
guard::Outcome try_dump_yaml(PyObject *node);
}  // namespace kivra::campaign::fast
