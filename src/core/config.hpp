// What the session manager uses of the Zenoh configuration record beyond
// its Python interface.
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::core {

namespace nb = nanobind;

// A record's `config_file` as a path object: text and any os.PathLike are
// taken as the path they name; a path object (or anything else that is not
// text) is used as it is. None when the record names no file (None, empty
// text).
nb::object config_file_path(nb::handle config_file);

}  // namespace tessmir::core
