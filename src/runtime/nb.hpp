// The one way to include nanobind in this project. Type casters must be
// visible in every translation unit that instantiates a cast: a cast compiled
// without its caster in one file would silently replace the working one
// elsewhere at link time. So the casters the project uses are included here.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

namespace tessmir {
namespace nb = nanobind;
}
