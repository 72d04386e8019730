// The crash-safe journal of a report tree (journal.cpp).
//
// KIVRA_REPORTER_JOURNAL=PATH when a Campaign is created makes that tree
// append one JSON line per event to PATH, each with a single write() on a
// file opened with O_APPEND, so that every record is in the kernel once the
// operation returns. KIVRA_REPORTER_JOURNAL_SYNC = none (default) | task |
// always adds an fsync after each task's stop or after every record. The
// journal never fails the job: when the file cannot be opened or written, one
// RuntimeWarning names the path and the error and the tree goes on without it.
// kivra.reporter.journal reads the file back.
#pragma once

#include <Python.h>

namespace kivra::campaign {
class EventSink;
}

namespace kivra::campaign::journal {

// The journal a new root campaign gets when KIVRA_REPORTER_JOURNAL names a
// file (the module frame makes it the nodes' root_listener).
EventSink *from_environment(PyObject *campaign);

}  // namespace kivra::campaign::journal
