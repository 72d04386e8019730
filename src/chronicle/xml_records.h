// The details text written straight from the builder's records: the text
// generate_dom's element tree would be written as, without the tree.
#pragma once

#include "chronicle/chronicle.h"

namespace kivra::chronicle::xml_records {

// Records the builder's classes, renderers and modules (state.records).
// Called once by the module's initialisation, after xml_fast::init().
void init();

// For generate_xml, with dossil the object whose generate_dom() the generic
// route calls next: done with the details text that
// `xml_fast::pretty(dossil.generate_dom())` (or the round trip it stands for)
// would give, or declined when the generic route must run: dossil is not the
// builder's own Dossil, a fact recorded at import no longer holds, a record
// or value is one the writer does not answer for, or writing the file could
// run Python code (self's logsdir and the module's open as recorded). The
// walk runs no Python code; once done, it calls the builder's _renderer for
// each record class generate_dom would have made a renderer for, in the
// same order, and an error of those calls is the outcome. Counted in
// state.records_route.
guard::Outcome pretty(nb::handle self, nb::handle dossil);

// `record.<name> = value` as the builder's __setattr__ does it, done
// natively for text without a code point XML cannot carry and for None while
// the record's class, __setattr__ and the globals it reads are as recorded:
// true when done, false (nothing done, no exception set) for the caller's
// generic assignment. Runs no Python code but what releasing the old value
// may run, as the generic assignment would.
bool set_field(PyObject *record, PyObject *name, PyObject *value);

}  // namespace kivra::chronicle::xml_records
