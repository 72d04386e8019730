// Declarations shared by the parts of kivra.reporter.chronicle.
#pragma once

#include <nanobind/nanobind.h>

#include "chronicle/state.h"
#include "common/capi.h"
#include "common/recursion.h"

namespace kivra::chronicle {

namespace nb = nanobind;

// Part of the module frame, each defining its functions in the module.
void define_escaping(nb::module_ &m);
void define_chronicle(nb::module_ &m);

// The module's functions.
nb::object escape(nb::handle string);
nb::object escape_data(nb::handle data);

// `escape(value)` as the handlers call it: through the module's current
// binding, with a value that is not text passed as its str().
nb::object escape_text(nb::handle value);
// `escape_data(value)` through the module's current binding.
nb::object escape_data_global(nb::handle value);

// The handlers, methods of Chronicle (self, record, node).
nb::object handle_campaign(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_jobexecution(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_testscript(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_commonsection(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_testcase(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_subsection(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_testsection(nb::handle self, nb::handle record, nb::handle node);
nb::object handle_step(nb::handle self, nb::handle record, nb::handle node);

// A module global, read at each use.
inline nb::object global(PyObject *name) {
    return load_global(state.globals, name);
}

}  // namespace kivra::chronicle
