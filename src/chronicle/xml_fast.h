// The pretty XML text of an ElementTree element, made natively: the same text
// as parsing the element's serialised bytes with minidom and pretty-printing
// them with two-space indents, without the round trip through both.
#pragma once

#include "chronicle.h"

namespace kivra::chronicle::xml_fast {

// Notes the serialisers the module bound at import and how they write text.
// Called once by the module's initialisation, after ET and minidom are bound.
void init();

// The text of `minidom.parseString(ET.tostring(element, encoding="utf-8"))
// .toprettyxml(indent="  ")`, or an invalid object when the generic route must
// run: a serialiser was rebound or replaced, or the tree holds anything the
// native writer does not answer for (see xml_fast.cpp). Never raises.
nb::object pretty(nb::handle element);

}  // namespace kivra::chronicle::xml_fast
