// tessmir.serialization.base seen from C++: the automatic codec, callable
// without a trip through Python (the communication objects use it as their
// default codec). Both require the GIL.
#pragma once

#include "runtime/nb.hpp"

namespace tessmir::serialization {

// serialize_auto(data, type_hint); an invalid or None hint means no hint.
nanobind::object serialize_auto(nanobind::handle data, nanobind::handle type_hint);
nanobind::object deserialize_auto(nanobind::handle data);

// The module's own function objects (loading the module if needed), so that
// a caller can tell whether a codec it was handed is one of these.
nanobind::handle serialize_auto_function();
nanobind::handle deserialize_auto_function();

// Records the codec functions of tessmir.serialization.basic and
// tessmir.serialization.numpy_serializer as they were defined; the package
// calls it right after loading them. Later the automatic codec calls those
// directly, and whatever replaced them through Python.
void remember_codecs(nanobind::handle basic_module, nanobind::handle numpy_serializer_module);

}  // namespace tessmir::serialization
