// Initialisation of kivra.reporter.campaign: imports, constants and classes,
// bound in the order the framework expects.
#include "campaign/capi.h"
#include "campaign/docs.h"
#include "campaign/encoding/encoding.h"
#include "campaign/events.h"
#include "campaign/journal/journal.h"
#include "campaign/json/writer.h"
#include "campaign/nodes/node.h"
#include "campaign/state.h"
#include "campaign/values.h"
#include "campaign/yaml/writer.h"
#include "common/framework_import.h"
#include "common/pyhelpers.h"

namespace kivra::campaign {

State state;

namespace {

int intern_names() {
    KIVRA_CAMPAIGN_NAMES(KIVRA_NAME_INTERN)
    return 0;
}

int bind(PyObject *module, const char *name, PyObject *value) {
    if (!value)
        return -1;
    int r = PyModule_AddObjectRef(module, name, value);
    Py_DECREF(value);
    return r;
}

// from <module> import <name>, with the host's ImportError for a missing name
// (and the framework's hint for a missing framework package).
PyObject *import_from(const char *module, const char *name) {
    object mod = own(kivra::import_framework(module));
    if (!mod.is_valid())
        return nullptr;
    try {
        return kivra::import_from(mod, name).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

int init_module(PyObject *m) {
    if (kivra::init_common() < 0 || intern_names() < 0)
        return -1;
    module_dict = Py_NewRef(PyModule_GetDict(m));

    if (bind(m, "yaml", PyImport_ImportModule("yaml")) < 0)
        return -1;
    if (bind(m, "json", PyImport_ImportModule("json")) < 0)
        return -1;
    {
        object path = own(PyImport_ImportModule("os.path"));
        if (!path.is_valid())
            return -1;
    }
    if (bind(m, "os", PyImport_ImportModule("os")) < 0)
        return -1;
    if (bind(m, "datetime", import_from("datetime", "datetime")) < 0)
        return -1;
    if (bind(m, "get_time", import_from("kivra.utils.utils", "get_time")) < 0)
        return -1;
    if (bind(m, "recursive_update", import_from("kivra.utils.dicts", "recursive_update")) < 0)
        return -1;
    for (const char *n : {"ResultCounter", "TestResult", "Passed", "Skipped"})
        if (bind(m, n, import_from("kivra.results", n)) < 0)
            return -1;
    if (bind(m, "AttrDict", import_from("kivra.datastructures", "AttrDict")) < 0)
        return -1;

    if (bind(m, "VERSION", PyUnicode_FromString("3.4")) < 0)
        return -1;
    if (bind(m, "VALUE_IGNORE", Py_BuildValue("[O[]{}]", Py_None)) < 0)
        return -1;
    if (bind(m, "FLOAT_PRECISION", PyLong_FromLong(2)) < 0)
        return -1;
    if (bind(m, "YAML_MAP", PyUnicode_FromString("tag:yaml.org,2002:map")) < 0)
        return -1;
    if (bind(m, "YAML_STR", PyUnicode_FromString("tag:yaml.org,2002:str")) < 0)
        return -1;
    if (bind(m, "YAML_FLT", PyUnicode_FromString("tag:yaml.org,2002:float")) < 0)
        return -1;

    if (encoding::create_dumpers(m) < 0)
        return -1;
    // The nodes sit below the writers: they are handed them, before any node exists.
    state.writers = {encoding::dump_json, encoding::dump_yaml, encoding::to_yaml};
    if (init_report_header(m) < 0)
        return -1;
    if (init_nodes(m) < 0)
        return -1;
    if (encoding::register_representers(m) < 0)
        return -1;
    if (values::init(m) < 0)
        return -1;
    // Last: the native writers record the generic routes as they now stand.
    if (fast::init_json(m) < 0 || fast::init_yaml(m) < 0)
        return -1;
    root_listener = journal::from_environment;
    if (journal::add_functions(m) < 0)
        return -1;
    // __routes__(), for tests: common/outcome.h.
    return guard::add_routes_function<state.routes>(m);
}

}  // namespace
}  // namespace kivra::campaign

// A plain single-phase entry point: a failing import inside the
// initialisation must reach the importer as the very error it raised (a
// missing dependency is a ModuleNotFoundError, a missing name an ImportError).
// The module uses nanobind only for its reference wrappers, which need no
// per-module state.
// Its state is the one static State (state.h), whose references the
// module's traverse and clear report and let go of.
static int campaign_traverse(PyObject *, visitproc visit, void *arg) {
    return kivra::campaign::state.traverse(visit, arg);
}

static int campaign_clear(PyObject *) {
    kivra::campaign::state.clear();
    return 0;
}

static PyModuleDef campaign_def = {PyModuleDef_HEAD_INIT,
                                   "campaign",
                                   kivra::campaign::docs::kModule,
                                   -1,
                                   nullptr,
                                   nullptr,
                                   campaign_traverse,
                                   campaign_clear,
                                   nullptr};

extern "C" PyMODINIT_FUNC PyInit_campaign(void) {
    PyObject *m = PyModule_Create(&campaign_def);
    if (!m)
        return nullptr;
    if (kivra::campaign::init_module(m) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
