// Set-up of the native YAML writer (yaml_fast.cpp).
#pragma once

#include <Python.h>

namespace kivra::campaign::fast {
// Records the objects the generic YAML route goes through, as the module
// bound them, so that later calls can tell whether any was rebound or
// modified. Meant for the very end of module initialisation; without it the
// record is taken at the first dump_yaml that finds the route as imported.
// It never fails the import: when something is not as expected nothing is
// recorded and every try_dump_yaml declines until the route is as expected.
// Always returns 0.
int init_yaml(PyObject *module);
}  // namespace kivra::campaign::fast
