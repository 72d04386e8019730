// The docstrings of kivra.reporter.commands, text signatures first. The
// class's own docstring and texts are the subcommand's and stay in
// module.cpp.
#pragma once

#include <Python.h>

namespace kivra::commands::docs {

// Static help text for the subcommand's module, with no logic of its own: init_module in
// module.cpp sets the module docstring from the string and, once the class exists, passes the
// method table to sign(), so wording about results, output and errors has to be kept in step by
// hand with validate_results_file_run.
inline constexpr const char kModule[] =
    "The `kivra results FILE` subcommand: checks a results JSON file.\n"
    "\n"
    "ValidateResultsFile, a kivra.cli.base.Subcommand that the front end\n"
    "finds through the entry point group \"kivra.subcommands\", reads FILE,\n"
    "parses it with json.loads and hands it to kivra.reporter.schema's\n"
    "validate(). It prints the findings and returns ERROR (exit status 1),\n"
    "or prints \"FILE accepted\" and returns None (0), on standard output; a\n"
    "file that cannot be opened, decoded or parsed raises, which the front\n"
    "end reports as one line on standard error (exit status 2).\n"
    "\n"
    "    $ kivra results results.json\n"
    "    results.json accepted\n"
    "\n"
    "Constants: DEVICE_ATTRIBUTES_TO_CHECK -- [\"type\", \"os\", \"platform\"]\n"
    "(kept for the framework; nothing here reads it). logger -- the module's\n"
    "logger, logging.getLogger(\"kivra.reporter.commands\").\n"
    "\n"
    "Also bound here: logging, json, Subcommand, ERROR and validate.";

// The function pointers are null because the callables are the nb::cpp_function objects
// init_module puts in the class namespace; an entry here gives only a name and its text. Each text
// starts with the signature, closed by "--" and a blank line, the form CPython splits off as
// __text_signature__. The all-null entry ends the table. In run, findings means anything unequal
// to None: an empty string from validate() is still printed and returns ERROR.
inline PyMethodDef kMethods[] = {
    {"__init__", nullptr, 0,
     "__init__($self, /, *args, **kwargs)\n--\n\n"
     "Subcommand.__init__(*args, **kwargs), then the positional argument\n"
     "file (shown as [file]) on self.parser.\n"
     "\n"
     "    ValidateResultsFile(subparsers, prog=\"kivra\")"},
    {"run", nullptr, 0,
     "run($self, /, args)\n--\n\n"
     "Check the file args.file.\n"
     "\n"
     "Prints validate()'s findings and returns ERROR, or prints\n"
     "\"<file> accepted\" and returns None. Raises OSError for a file that\n"
     "cannot be opened (shutil.SpecialFileError, before opening, for a FIFO,\n"
     "a device or a socket), UnicodeDecodeError or json's ValueError for one\n"
     "that cannot be read, and RecursionError for JSON nested deeper than\n"
     "the reader follows; nothing is printed then."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kivra::commands::docs
