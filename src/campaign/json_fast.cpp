// Native JSON writer of the results document (in progress).
#include "state.h"

namespace kivra::campaign::fast {
PyObject *try_dump_json(PyObject *) { return nullptr; }
}  // namespace kivra::campaign::fast
