// Native YAML writer of the results document (in progress).
#include "state.h"

namespace kivra::campaign::fast {
PyObject *try_dump_yaml(PyObject *) { return nullptr; }
}  // namespace kivra::campaign::fast
