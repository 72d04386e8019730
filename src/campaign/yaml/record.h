// What the native YAML writer recorded of the generic route at import
// (YamlRecord and its guards, yaml/state.h), and the checks that tell whether
// it still holds.
#pragma once

#include <Python.h>

#include "campaign/state.h"

namespace kivra::campaign::yaml {

// Records the generic route if it is in its original state: 1 recorded, 0
// not as expected, -1 when a call raised (nothing kept but guards, which
// nothing reads while the record is not ready). Once, at import.
int take_snapshot();

// Whether ResultCounter's items() is the framework's (its data's items());
// if so its class and function are guarded (YamlState::counter_items).
// False with the exception set when that cannot be told.
bool record_counter_items();

// What the representers the writer stands in for depend on: checked again
// after Python code has run in the middle of a document.
inline bool representer_unchanged() {
    return state.yaml.representer_guards.intact();
}

// Everything the generic route goes through is still as recorded.
inline bool route_unchanged() {
    return state.yaml.representer_guards.intact() && state.yaml.route_guards.intact();
}

}  // namespace kivra::campaign::yaml
