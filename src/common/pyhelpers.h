// The C-API helpers are capi.h's; this name stays for the sources that still
// include it.
#pragma once

#include "common/capi.h"
