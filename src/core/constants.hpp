#pragma once

#include "runtime/nb.hpp"

namespace tessmir::core {

namespace nb = nanobind;

// The UNSET marker of tessmir.core.constants (imports the module if needed).
// Compare by identity: `obj.is(unset())`.
nb::handle unset();

}  // namespace tessmir::core
