// The pretty XML text of an ElementTree element, made natively: the same text
// as parsing the element's serialised bytes with minidom and pretty-printing
// them with two-space indents, without the round trip through both.
#pragma once

#include "chronicle/chronicle.h"

namespace kivra::chronicle::xml_fast {

// Records the serialisers the module bound at import, the code behind them and
// how they write text (state.xml). Called once by the module's initialisation,
// after ET and minidom are bound.
void init();

// Done with the text of `minidom.parseString(ET.tostring(element,
// encoding="utf-8")).toprettyxml(indent="  ")`, or declined when the generic
// route must run: a serialiser was rebound, its code or a class it uses was
// changed, or the tree holds anything the native writer does not answer for
// (see xml_fast.cpp). Never an error: it runs no Python code, so declining is
// always safe. Counted in state.xml_route.
guard::Outcome pretty(nb::handle element);

}  // namespace kivra::chronicle::xml_fast
