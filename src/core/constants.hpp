#pragma once

#include "runtime/nb.hpp"

namespace tessmir::core {

// The UNSET marker of tessmir.core.constants (imports the module if needed).
// Compare by identity: `obj.is(unset())`.
nb::handle unset();

}  // namespace tessmir::core
