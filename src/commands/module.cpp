// kivra.reporter.commands: the `results` subcommand, which checks a results
// JSON file with the framework's schema checker.
#include <nanobind/nanobind.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "commands/docs.h"
#include "commands/state.h"
#include "common/capi.h"
#include "common/framework_import.h"
#include "common/module_def.h"
#include "common/signed.h"

namespace kivra::commands {

namespace nb = nanobind;

State state;

int State::traverse(visitproc visit, void *arg) const {
    Py_VISIT(class_ref);
    return ModuleState::traverse(visit, arg);
}

void State::clear() {
    Py_CLEAR(class_ref);
    ModuleState::clear();
}

namespace {

int intern_names() {
    Names &names = state.names;
    if (names.logging)
        return 0;
    KIVRA_COMMANDS_NAMES(KIVRA_NAME_INTERN)
    state.add_argument_kwnames = PyTuple_Pack(3, names.metavar, names.type, names.help);
    return state.add_argument_kwnames ? 0 : -1;
}

// `super().__init__(*args, **kwargs)`, then the subcommand's one argument.
void validate_results_file_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    const Names &names = state.names;
    if (!state.class_ref) {
        PyErr_SetString(PyExc_RuntimeError, "the module's state was cleared at shutdown");
        throw nb::python_error();
    }
    nb::object cls = call(state.class_ref, {});
    nb::object base_view = call((PyObject *)&PySuper_Type, {cls.ptr(), self.ptr()});
    nb::object base_init = get(base_view, names.dunder_init);
    PyObject *r = PyObject_Call(base_init.ptr(), args.ptr(), kwargs.ptr());
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);

    nb::object add_argument = get(get(self, names.parser), names.add_argument);
    call(add_argument,
         {names.file, names.file_metavar, (PyObject *)&PyUnicode_Type, names.file_help},
         state.add_argument_kwnames);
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
    if (std::strlen(bytes) != (size_t)PyBytes_GET_SIZE(encoded.ptr()))
        return;  // an embedded NUL, which open() refuses
    struct stat st;
    int rc;
    Py_BEGIN_ALLOW_THREADS rc = ::stat(bytes, &st);
    Py_END_ALLOW_THREADS const char *kind = rc == 0 ? special_kind(st.st_mode) : nullptr;
    if (!kind)
        return;
    nb::object shutil = import_module("shutil");
    nb::object error = get(shutil, state.names.SpecialFileError)(nb::none(), nb::str(kind), path);
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    throw nb::python_error();
}

nb::object validate_results_file_run(nb::handle args) {
    const Names &names = state.names;
    PyObject *globals = state.globals;
    nb::object open = load_global(globals, names.open);
    nb::object path = args.attr(names.file);
    refuse_special_file(path);
    nb::object file = call(open, {path.ptr(), names.read_mode});

    // The file is closed when the checker has returned, or on any error.
    std::optional<nb::object> result = with_block(file, [&](nb::handle f) {
        nb::object validate = load_global(globals, names.validate);
        nb::object loads = load_global(globals, names.json).attr(names.loads);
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
    if (truth(differs)) {
        load_global(globals, names.print)(*result);
        return load_global(globals, names.error);
    }
    nb::object print = load_global(globals, names.print);
    nb::object line = nb::handle(names.accepted_format).attr(names.format)(args.attr(names.file));
    print(line);
    return nb::none();
}

void init_module(nb::module_ &m) {
    if (intern_names() < 0)
        throw nb::python_error();
    const Names &names = state.names;
    m.doc() = docs::kModule;
    nb::handle globals = state.globals;

    m.attr(names.logging) = import_module("logging");
    m.attr(names.json) = import_module("json");

    // from kivra.cli.base import Subcommand, ERROR
    nb::object fromlist = nb::make_tuple(nb::handle(names.Subcommand), nb::handle(names.error));
    nb::object cli_base = nb::steal(
        PyImport_ImportModuleLevel("kivra.cli.base", globals.ptr(), nullptr, fromlist.ptr(), 0));
    if (!cli_base.is_valid()) {
        hint_missing_framework();
        throw nb::python_error();
    }
    nb::object subcommand = import_from(cli_base, "Subcommand");
    nb::object error = import_from(cli_base, "ERROR");
    m.attr(names.Subcommand) = subcommand;
    m.attr(names.error) = error;

    // from .schema import validate
    fromlist = nb::make_tuple(nb::handle(names.validate));
    nb::object schema = nb::steal(
        PyImport_ImportModuleLevelObject(names.schema, globals.ptr(), nullptr, fromlist.ptr(), 1));
    if (!schema.is_valid()) {
        hint_missing_framework();
        throw nb::python_error();
    }
    m.attr(names.validate) = import_from(schema, "validate");

    nb::object module_name = globals[nb::handle(names.dunder_name)];
    m.attr(names.logger) = call_method(m.attr(names.logging), names.getLogger, {module_name.ptr()});

    nb::list device_attributes;
    device_attributes.append("type");
    device_attributes.append("os");
    device_attributes.append("platform");
    m.attr(names.DEVICE_ATTRIBUTES_TO_CHECK) = device_attributes;

    // The class derives from the framework's pure-Python Subcommand, so it is
    // made the way a class statement makes it: type(name, bases, namespace).
    nb::dict ns;
    ns[nb::handle(names.dunder_module)] = module_name;
    ns[nb::handle(names.dunder_qualname)] = nb::handle(names.ValidateResultsFile);
    ns[nb::handle(names.dunder_doc)] = "\n    Validates that a results file is loadable\n    ";
    ns[nb::handle(names.name)] = "results";
    ns[nb::handle(names.help)] = "validate your results file json syntax";
    ns[nb::handle(names.usage)] = "{prog} [file]";
    ns[nb::handle(names.description)] =
        "\nValidates the provided results json file for syntax and content completeness.\n    ";
    ns[nb::handle(names.dunder_init)] =
        nb::cpp_function(&validate_results_file_init, nb::is_method(), nb::name("__init__"));
    ns[nb::handle(names.run)] = nb::cpp_function(
        [](nb::handle, nb::handle args) { return validate_results_file_run(args); },
        nb::is_method(), nb::name("run"), nb::arg("args").none());

    nb::object cls = call((PyObject *)&PyType_Type,
                          {names.ValidateResultsFile, nb::make_tuple(subcommand).ptr(), ns.ptr()});
    state.class_ref = PyWeakref_NewRef(cls.ptr(), nullptr);
    if (!state.class_ref)
        throw nb::python_error();
    sign<state.signed_functions>(cls, docs::kMethods, true);
    m.attr(names.ValidateResultsFile) = cls;
}

}  // namespace
}  // namespace kivra::commands

// nanobind makes and executes the module; its definition, handed to the
// importer, also names the state's traverse and clear (common/module_def.h).
KIVRA_NANOBIND_MODULE(commands, kivra::commands::state, kivra::commands::init_module)
