// The crash-safe journal of a report tree (writer.cpp, file.cpp, plain.cpp).
//
// KIVRA_REPORTER_JOURNAL=PATH when a Campaign is created makes that tree
// record every change into a new file at PATH, in which "{pid}" stands for
// the process id and "{n}" for the number of the campaign in its process
// (1 for the first). A journal belongs to one campaign: it is never written
// over anything already at PATH (a file, a link, a FIFO), so a later
// campaign of the process, or a child process that inherits the variable,
// gets a file of its own only through "{pid}" or "{n}", and otherwise none,
// with a warning. A process forked from the job writes nothing into its
// parent's journal. KIVRA_REPORTER_JOURNAL_SYNC = none (default) | task |
// always adds a sync to the disk after each task's stop or after every
// record. The journal never fails the job: when the file cannot be made or
// written, one RuntimeWarning names the path and the error and the tree goes
// on without it. kivra.reporter.journal reads the file back.
//
// Format 2: a header page of 4096 bytes (a JSON line with "format":2, then
// at offset 4088 the committed length, little-endian u64, 0 when the file
// was written with write()), then one JSON record a line:
//   {"e":"add","n":N,"p":P,"k":KIND,"a":{"id":..,"seq_num":..,"type":..}}
//   {"e":"start","n":N,"t":TIME,"l":LOGFILE|true,"w":{KEYWORDS},"b":BEGIN}
//   {"e":"update"|"detail","n":N,"d":DATA}
//   {"e":"stop","n":N,"t":TIME,"r":RESULT,"w":{KEYWORDS},"z":SIZE}
//   {"e":EVENT,"n":N,"s":[MAPPING,ROLLUP,LOGFILE]}   (a whole state)
// TIME is the node's naive date-time in microseconds from 1970-01-01; "l"
// true is the log file of the last start that named one; RESULT names one
// of the framework's results. Add records come in the order the nodes
// entered their parents' lists.
#pragma once

#include <Python.h>

namespace kivra::campaign {
class EventSink;
}

namespace kivra::campaign::journal {

// The journal a new root campaign gets when KIVRA_REPORTER_JOURNAL names a
// file (the module frame makes it the nodes' root_listener).
EventSink *from_environment(PyObject *campaign);

// Adds __without_journal__(make) to the module: 0, or -1 with an exception set.
int add_functions(PyObject *module);

}  // namespace kivra::campaign::journal
