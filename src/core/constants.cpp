// tessmir.core.constants: the UNSET marker.
#include "core/constants.hpp"

#include "runtime/runtime.hpp"

namespace tessmir::core {

namespace {
// Borrowed handle set by the module body; the marker behind it is passed to keep_for_process when
// it is made.
nb::handle unset_marker;
}

// Before the module has run, importing it runs the body, which sets unset_marker. Later calls
// return the cached handle without importing.
nb::handle unset() {
    if (!unset_marker.is_valid())
        rt::import("tessmir.core.constants");
    return unset_marker;
}

TESSMIR_MODULE(core_constants, "tessmir.core.constants", false) {
    m.attr("__doc__") = "Shared constants and sentinel values used across tessmir.";
    nb::object any = nb::module_::import_("typing").attr("Any");
    m.attr("Any") = any;

    rt::ClassBuilder cls(m, "_UnsetType",
                         "Marker type for an argument that was not given, as distinct from None.");
    // __copy__ and __deepcopy__ return the instance itself, so copy.copy and copy.deepcopy keep
    // `is UNSET` true; __bool__ makes the marker falsy, like None.
    cls.def(
           "__repr__", [](nb::handle) { return nb::str("<UNSET>"); },
           nb::sig("def __repr__(self) -> str"), nb::arg("self"))
        .def(
            "__bool__", [](nb::handle) { return false; },
            nb::sig("def __bool__(self) -> Literal[False]"), nb::arg("self"))
        .def(
            "__copy__", [](nb::handle self) { return nb::borrow(self); },
            nb::sig("def __copy__(self) -> _UnsetType"), nb::arg("self"))
        .def(
            "__deepcopy__", [](nb::handle self, nb::handle) { return nb::borrow(self); },
            nb::sig("def __deepcopy__(self, memo: dict[int, Any]) -> _UnsetType"), nb::arg("self"),
            nb::arg("memo"));
    nb::object unset_type = cls.build();
    m.attr("_UnsetType") = unset_type;

    nb::object marker = unset_type();
    nb::dict annotations;
    // UNSET is annotated as Any, so it type-checks as a default value for a parameter of any type.
    annotations["UNSET"] = any;
    m.attr("__annotations__") = annotations;
    m.attr("UNSET") = marker;
    unset_marker = rt::keep_for_process(marker);

    nb::list all;
    all.append("UNSET");
    m.attr("__all__") = all;
}

}  // namespace tessmir::core
