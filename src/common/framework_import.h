// The framework packages the modules import when they start (kivra.results,
// kivra.utils, kivra.dossil, kivra.cli, kivra.reporter.schema, ...) come
// from the host framework, not from this distribution: `pip install .` alone
// leaves them out, and the import system's "No module named 'kivra.utils'"
// does not say why. A module imports them through import_framework(), or
// calls hint_missing_framework() where its own import of one failed.
#pragma once

#include <Python.h>

namespace kivra {

inline constexpr char kFrameworkHint[] =
    "kivra-reporter runs inside the kivra framework: install it, or this repository's framework "
    "layer (pip install ./framework)";

// With the error of a failed import set: a ModuleNotFoundError for a package
// of the kivra framework becomes one of the same type and name whose message
// adds kFrameworkHint, with the original as its cause, so that callers'
// except clauses still match. Any other error is left as it is.
void hint_missing_framework();

// `import <name>` of a framework package: a new reference, or nullptr with
// the error set (hinted as above).
PyObject *import_framework(const char *name);

}  // namespace kivra
