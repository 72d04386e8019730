// kivra.reporter.commands: the `results` subcommand, which checks a results
// JSON file with the framework's schema checker.
#include <nanobind/nanobind.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "commands/docs.h"
#include "common/framework_import.h"
#include "common/pyhelpers.h"
#include "common/signed.h"

namespace nb = nanobind;

namespace {

// Created once at module initialisation and kept for the process's life.
struct Names {
    PyObject *logging, *json, *subcommand, *error, *validate, *logger, *device_attributes;
    PyObject *validate_results_file, *name_, *doc, *module, *qualname;
    PyObject *parser, *add_argument, *add_argument_kwnames, *file, *file_metavar, *file_help;
    PyObject *open, *read_mode, *read, *loads, *print, *format, *accepted_format, *dunder_init;
};
Names names;

void init_names() {
    if (names.logging)
        return;
    using kivra::intern;
    names.logging = intern("logging");
    names.json = intern("json");
    names.subcommand = intern("Subcommand");
    names.error = intern("ERROR");
    names.validate = intern("validate");
    names.logger = intern("logger");
    names.device_attributes = intern("DEVICE_ATTRIBUTES_TO_CHECK");
    names.validate_results_file = intern("ValidateResultsFile");
    names.name_ = intern("__name__");
    names.doc = intern("__doc__");
    names.module = intern("__module__");
    names.qualname = intern("__qualname__");
    names.parser = intern("parser");
    names.add_argument = intern("add_argument");
    names.add_argument_kwnames = PyTuple_Pack(3, intern("metavar"), intern("type"), intern("help"));
    if (!names.add_argument_kwnames)
        throw nb::python_error();
    names.file = intern("file");
    names.file_metavar = intern("[file]");
    names.file_help = intern("Results JSON file to validate");
    names.open = intern("open");
    names.read_mode = intern("r");
    names.read = intern("read");
    names.loads = intern("loads");
    names.print = intern("print");
    names.format = intern("format");
    names.accepted_format = intern("{} accepted");
    names.dunder_init = intern("__init__");
}

using kivra::call;

// `super().__init__(*args, **kwargs)`, then the subcommand's one argument.
// The class is held weakly: it owns this function through its namespace.
void validate_results_file_init(nb::handle cls_ref, nb::handle self, nb::args args,
                                nb::kwargs kwargs) {
    nb::object cls = cls_ref();
    nb::object base_view = call((PyObject *) &PySuper_Type, {cls.ptr(), self.ptr()});
    nb::object base_init = base_view.attr(names.dunder_init);
    PyObject *r = PyObject_Call(base_init.ptr(), args.ptr(), kwargs.ptr());
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);

    nb::object add_argument = self.attr(names.parser).attr(names.add_argument);
    call(add_argument,
         {names.file, names.file_metavar, (PyObject *) &PyUnicode_Type, names.file_help},
         names.add_argument_kwnames);
}

// What a file of this mode is, when it is a FIFO, a device or a socket:
// open() blocks on a FIFO until a writer comes, and a device can be read for
// ever. A directory is left to open(), which refuses it itself.
const char *special_kind(mode_t mode) {
    if (S_ISFIFO(mode))
        return "is a FIFO or pipe, not a regular file";
    if (S_ISCHR(mode))
        return "is a character device, not a regular file";
    if (S_ISBLK(mode))
        return "is a block device, not a regular file";
    if (S_ISSOCK(mode))
        return "is a socket, not a regular file";
    return nullptr;
}

// Raises shutil.SpecialFileError (an OSError: errno None, the reason as
// strerror, the path as filename) when the str path names a FIFO, a device
// or a socket. Any other path, or one that cannot be looked at, is left to
// open(), which raises what it always raised.
void refuse_special_file(nb::handle path) {
    if (!PyUnicode_CheckExact(path.ptr()))
        return;
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded.is_valid()) {
        PyErr_Clear();  // open() raises the same encoding error
        return;
    }
    const char *bytes = PyBytes_AS_STRING(encoded.ptr());
    if (std::strlen(bytes) != (size_t) PyBytes_GET_SIZE(encoded.ptr()))
        return;  // an embedded NUL, which open() refuses
    struct stat st;
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = ::stat(bytes, &st);
    Py_END_ALLOW_THREADS
    const char *kind = rc == 0 ? special_kind(st.st_mode) : nullptr;
    if (!kind)
        return;
    nb::object shutil = kivra::import_module("shutil");
    nb::object error = shutil.attr("SpecialFileError")(nb::none(), nb::str(kind), path);
    PyErr_SetObject((PyObject *) Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

nb::object validate_results_file_run(nb::handle globals, nb::handle args) {
    nb::object open = kivra::load_global(globals, names.open);
    nb::object path = args.attr(names.file);
    refuse_special_file(path);
    nb::object file = call(open, {path.ptr(), names.read_mode});

    // The file is closed when the checker has returned, or on any error.
    std::optional<nb::object> result = kivra::with_block(file, [&](nb::handle f) {
        nb::object validate = kivra::load_global(globals, names.validate);
        nb::object loads = kivra::load_global(globals, names.json).attr(names.loads);
        nb::object text = f.attr(names.read)();
        nb::object doc = loads(text);
        return validate(doc);
    });
    if (!result) {
        // Only a context manager that swallows errors gets here: no result was
        // ever bound.
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'result' where it is not associated "
                        "with a value");
        throw nb::python_error();
    }

    nb::object differs = nb::steal(PyObject_RichCompare(result->ptr(), Py_None, Py_NE));
    if (!differs.is_valid())
        throw nb::python_error();
    if (kivra::truth(differs)) {
        kivra::load_global(globals, names.print)(*result);
        return kivra::load_global(globals, names.error);
    }
    nb::object print = kivra::load_global(globals, names.print);
    nb::object line = nb::handle(names.accepted_format).attr(names.format)(args.attr(names.file));
    print(line);
    return nb::none();
}

}  // namespace

NB_MODULE(commands, m) {
    if (kivra::init_common() < 0)
        throw nb::python_error();
    init_names();
    m.doc() = kivra::commands::docs::kModule;
    nb::dict globals = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));

    m.attr(names.logging) = nb::module_::import_("logging");
    m.attr(names.json) = nb::module_::import_("json");

    // from kivra.cli.base import Subcommand, ERROR
    nb::object fromlist = nb::make_tuple(nb::handle(names.subcommand), nb::handle(names.error));
    nb::object cli_base = nb::steal(PyImport_ImportModuleLevel(
        "kivra.cli.base", globals.ptr(), nullptr, fromlist.ptr(), 0));
    if (!cli_base.is_valid()) {
        kivra::hint_missing_framework();
        throw nb::python_error();
    }
    nb::object subcommand = kivra::import_from(cli_base, "Subcommand");
    nb::object error = kivra::import_from(cli_base, "ERROR");
    m.attr(names.subcommand) = subcommand;
    m.attr(names.error) = error;

    // from .schema import validate
    nb::object schema_name = nb::str("schema");
    fromlist = nb::make_tuple(nb::handle(names.validate));
    nb::object schema = nb::steal(PyImport_ImportModuleLevelObject(
        schema_name.ptr(), globals.ptr(), nullptr, fromlist.ptr(), 1));
    if (!schema.is_valid()) {
        kivra::hint_missing_framework();
        throw nb::python_error();
    }
    m.attr(names.validate) = kivra::import_from(schema, "validate");

    nb::object module_name = globals[nb::handle(names.name_)];
    m.attr(names.logger) = m.attr(names.logging).attr("getLogger")(module_name);

    nb::list device_attributes;
    device_attributes.append("type");
    device_attributes.append("os");
    device_attributes.append("platform");
    m.attr(names.device_attributes) = device_attributes;

    // The class derives from the framework's pure-Python Subcommand, so it is
    // made the way a class statement makes it: type(name, bases, namespace).
    auto cls_ref = std::make_shared<nb::object>();
    nb::dict ns;
    ns[nb::handle(names.module)] = module_name;
    ns[nb::handle(names.qualname)] = nb::handle(names.validate_results_file);
    ns[nb::handle(names.doc)] = "\n    Validates that a results file is loadable\n    ";
    ns["name"] = "results";
    ns["help"] = "validate your results file json syntax";
    ns["usage"] = "{prog} [file]";
    ns["description"] =
        "\nValidates the provided results json file for syntax and content completeness.\n    ";
    ns[nb::handle(names.dunder_init)] = nb::cpp_function(
        [cls_ref](nb::handle self, nb::args args, nb::kwargs kwargs) {
            validate_results_file_init(*cls_ref, self, std::move(args), std::move(kwargs));
        },
        nb::is_method(), nb::name("__init__"));
    ns["run"] = nb::cpp_function(
        [globals](nb::handle self, nb::handle args) {
            (void) self;
            return validate_results_file_run(globals, args);
        },
        nb::is_method(), nb::name("run"), nb::arg("args").none());

    nb::object cls = call((PyObject *) &PyType_Type,
                          {names.validate_results_file, nb::make_tuple(subcommand).ptr(), ns.ptr()});
    *cls_ref = nb::steal(PyWeakref_NewRef(cls.ptr(), nullptr));
    if (!cls_ref->is_valid())
        throw nb::python_error();
    kivra::sign(cls, kivra::commands::docs::kMethods, true);
    m.attr(names.validate_results_file) = cls;
}
