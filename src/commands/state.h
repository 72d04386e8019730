// The commands module's state: its interned names, the module's namespace
// (which the subcommand's code reads as its globals), the subcommand class
// (held weakly: its namespace holds the functions that read it) and the
// nanobind functions behind the signed ones. Filled once by the module's
// start and kept for the process's life; the module's m_traverse and m_clear
// report and let go of its references.
#pragma once

#include <Python.h>

#include "common/capi.h"
#include "common/module_def.h"

namespace kivra::commands {

// Every attribute name, keyword, key, module global and text this module
// uses, interned once at its start. X(member, "text").
#define KIVRA_COMMANDS_NAMES(X)                                 \
    X(logging, "logging")                                       \
    X(json, "json")                                             \
    X(Subcommand, "Subcommand")                                 \
    X(error, "ERROR")                                           \
    X(validate, "validate")                                     \
    X(schema, "schema")                                         \
    X(logger, "logger")                                         \
    X(getLogger, "getLogger")                                   \
    X(DEVICE_ATTRIBUTES_TO_CHECK, "DEVICE_ATTRIBUTES_TO_CHECK") \
    X(ValidateResultsFile, "ValidateResultsFile")               \
    X(dunder_name, "__name__")                                  \
    X(dunder_doc, "__doc__")                                    \
    X(dunder_module, "__module__")                              \
    X(dunder_qualname, "__qualname__")                          \
    X(dunder_init, "__init__")                                  \
    X(name, "name")                                             \
    X(help, "help")                                             \
    X(usage, "usage")                                           \
    X(description, "description")                               \
    X(run, "run")                                               \
    X(parser, "parser")                                         \
    X(add_argument, "add_argument")                             \
    X(metavar, "metavar")                                       \
    X(type, "type")                                             \
    X(file, "file")                                             \
    X(file_metavar, "[file]")                                   \
    X(file_help, "Results JSON file to validate")               \
    X(open, "open")                                             \
    X(read_mode, "r")                                           \
    X(read, "read")                                             \
    X(loads, "loads")                                           \
    X(print, "print")                                           \
    X(format, "format")                                         \
    X(accepted_format, "{} accepted")                           \
    X(SpecialFileError, "SpecialFileError")

struct Names {
    KIVRA_COMMANDS_NAMES(KIVRA_NAME_MEMBER)
};

// The namespace and the signed functions' targets are ModuleState's.
struct State : ModuleState {
    Names names{};
    // ("metavar", "type", "help"): the keywords of the parser's add_argument
    // call. Made once, like the names, and kept for the process's life.
    PyObject *add_argument_kwnames = nullptr;
    PyObject *class_ref = nullptr;  // a weak reference to ValidateResultsFile

    // The module's m_traverse and m_clear. After clear() the subcommand's
    // code raises RuntimeError.
    int traverse(visitproc visit, void *arg) const;
    void clear();
};

// The module lives for the whole process: its state is a static object, whose
// references are let go of only by the module's m_clear, never by a
// destructor.
extern State state;

}  // namespace kivra::commands
