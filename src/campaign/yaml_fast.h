// Set-up of the native YAML writer (yaml_fast.cpp).
#pragma once

#include <Python.h>

#include "state.h"

namespace kivra::campaign {
// The YAML writer's part of the module state.
struct YamlState {
    // What the writer relies on, recorded at import: the representers it
    // stands in for (checked again whenever Python code may have run half
    // way), and the rest of the generic route (checked before and after).
    guard::GuardSet representer_guards, route_guards;
    // ResultCounter's items() is its data's (the class and the function as
    // recorded at import, and the code the framework's): a counter whose
    // data is a plain dict is read without the call.
    bool counter_items_known = false;
    guard::GuardSet counter_items;
    // dump_yaml: native (the writer gave the text or the generic route's
    // exception) or generic (it declined).
    guard::Routes route{"dump_yaml"};
    // Of the native ones: finished by the library's representer, serializer
    // and emitter after Python code changed them half way (native), or not.
    guard::Routes finish{"dump_yaml_library_finish"};
};
}  // namespace kivra::campaign

namespace kivra::campaign::fast {
// Records the objects the generic YAML route goes through, as the module
// bound them, so that later calls can tell whether any was rebound or
// modified. Call once, at the very end of module initialisation: only what
// is recorded there counts. It never fails the import: when something is not
// as expected nothing is recorded and every try_dump_yaml declines. Always
// returns 0.
int init_yaml(PyObject *module);

// The native YAML writer of the whole results document: done (the text),
// declined (no Python code has run: the caller takes the generic route), or
// error (the generic route's exception, set).
guard::Outcome try_dump_yaml(PyObject *node);
}  // namespace kivra::campaign::fast
