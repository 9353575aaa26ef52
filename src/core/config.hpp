// What the session manager uses of the Zenoh configuration record beyond
// its Python interface.
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::core {

// A record's `config_file` as a pathlib.Path: text and any other os.PathLike
// (a pure path too) are taken as the path they name; a Path (or anything
// else that is neither) is used as it is. None when the record names no file
// (None, empty text).
nb::object config_file_path(nb::handle config_file);

}  // namespace tessmir::core
