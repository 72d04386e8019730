// The docstrings of kivra.reporter.chronicle, text signatures first, for
// help() and inspect.signature.
#pragma once

#include <Python.h>

namespace kivra::chronicle::docs {

// The doubled backslash in front of xNN keeps the compiler from reading a hexadecimal escape, so
// help() shows a single one. NN means two digits or more: U+0001 becomes \x01, while U+FFFE
// becomes \xfffe. The list of bound names is part of the contract, since define_escaping() takes
// re from the module namespace and the handlers take os and TestScript from it; renaming one there
// breaks those lookups.
inline constexpr const char kModule[] =
    "The legacy XML report of a finished job run.\n"
    "\n"
    "Chronicle(logsdir, campaign).generate_xml(client, kwargs) copies the\n"
    "report tree of a Campaign into the framework's legacy report builder\n"
    "(kivra.dossil) and writes ResultsDetails.xml and ResultsSummary.xml\n"
    "into logsdir.\n"
    "\n"
    "    Chronicle(logsdir, campaign).generate_xml(None, {})\n"
    "\n"
    "escape(), escape_data() and _escape_repl() make text safe for XML\n"
    "1.0: every character that ESCAPE_SEQUENCE matches (control characters\n"
    "and other characters XML cannot hold) is written as \\xNN.\n"
    "\n"
    "Constant: ESCAPE_SEQUENCE -- the compiled pattern of the characters\n"
    "that escape() replaces.\n"
    "\n"
    "The names the module imports (os, re, ET, minidom, cfg, Passed, Dossil,\n"
    "Campaign, TestScript) are bound here too; the handlers read them from\n"
    "this namespace.";

// CPython splits this text at the "--" line: what stands before it becomes __text_signature__, the
// rest __doc__. That works only while the text starts with the type's own name and an opening
// parenthesis and the marker keeps its exact newlines; otherwise help() shows the signature line
// as plain prose.
inline constexpr const char kChronicle[] =
    "Chronicle(logsdir, campaign)\n--\n\n"
    "The legacy XML report of one report tree.\n"
    "\n"
    "logsdir: the directory the two files go to; campaign: the Campaign\n"
    "root of the report tree, kept and only read. The builder's top object\n"
    "is dossil. Nothing is checked or written until generate_xml().";

// Only name and doc are filled in; the function pointer is null and the flags are zero, so an
// entry describes a method but cannot be called through this table. "$self, /" marks the instance
// as positional-only, and inspect leaves it out for a bound method. The all-null entry ends the
// table for any loop that walks it, so new entries go before it.
inline PyMethodDef kMethods[] = {
    {"__init__", nullptr, 0,
     "__init__($self, /, logsdir, campaign)\n--\n\n"
     "Keep logsdir and the report tree, and make the builder's top object."},
    {"generate_xml", nullptr, 0,
     "generate_xml($self, /, client, kwargs)\n--\n\n"
     "Write ResultsDetails.xml and ResultsSummary.xml into logsdir.\n"
     "\n"
     "client and kwargs are required and ignored. Each call builds a fresh\n"
     "builder campaign and rewrites both files. When formatting or writing\n"
     "the details file fails, its unformatted XML is saved as\n"
     "xml_rough_string and the error is raised again. Returns None."},
    {"_handle_campaign", nullptr, 0,
     "_handle_campaign($self, /, record, campaign)\n--\n\n"
     "Fill the builder's campaign record from the report's root; returns\n"
     "the record."},
    {"_handle_jobexecution", nullptr, 0,
     "_handle_jobexecution($self, /, record, campaign)\n--\n\n"
     "One builder script record per task of the campaign; returns the\n"
     "record."},
    {"_handle_testscript", nullptr, 0,
     "_handle_testscript($self, /, record, task)\n--\n\n"
     "Fill a builder script record from a task; returns the record."},
    {"_handle_commonsection", nullptr, 0,
     "_handle_commonsection($self, /, record, section)\n--\n\n"
     "Fill a common setup or cleanup record; returns the record."},
    {"_handle_testcase", nullptr, 0,
     "_handle_testcase($self, /, record, section)\n--\n\n"
     "Fill a testcase record; returns the record."},
    {"_handle_subsection", nullptr, 0,
     "_handle_subsection($self, /, record, section)\n--\n\n"
     "Fill a subsection record of a common section; returns the record."},
    {"_handle_testsection", nullptr, 0,
     "_handle_testsection($self, /, record, section)\n--\n\n"
     "Fill a test-section record of a testcase; returns the record."},
    {"_handle_step", nullptr, 0,
     "_handle_step($self, /, record, section)\n--\n\n"
     "Fill a step record (steps nest); returns the record."},
    {nullptr, nullptr, 0, nullptr},
};

// Same layout as kMethods, with $module in place of $self because these are module-level
// functions. The example in escape() passes through two levels of quoting: the compiler halves the
// backslashes, and the reader then sees Python source in which a three-character string turns into
// the six characters a, \, x, 0, 1, b.
inline PyMethodDef kFunctions[] = {
    {"_escape_repl", nullptr, 0,
     "_escape_repl($module, /, match)\n--\n\n"
     "The replacement for one character that ESCAPE_SEQUENCE matched: \\x\n"
     "and its code point in lower-case hexadecimal, at least two digits."},
    {"escape", nullptr, 0,
     "escape($module, /, string)\n--\n\n"
     "The text with every ESCAPE_SEQUENCE match replaced by _escape_repl()\n"
     "and lone surrogates written as \\uXXXX.\n"
     "\n"
     "    escape(\"a\\x01b\") == \"a\\\\x01b\""},
    {"escape_data", nullptr, 0,
     "escape_data($module, /, data)\n--\n\n"
     "The value with every text inside it escaped: lists, dicts and tuples\n"
     "are rebuilt as plain containers, anything else is returned as it is."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kivra::chronicle::docs
