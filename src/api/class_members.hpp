// Members that the communication classes share: read-only properties over
// fields, and the context manager and destruction that end in shutdown().
#pragma once

#include "runtime/attrs.hpp"
#include "runtime/pyclass.hpp"
#include "runtime/refs.hpp"

namespace tessmir::api {

// A read-only property returning the attribute `field`.
inline void add_property(rt::ClassBuilder &cls, const char *name, nb::handle field,
                         const char *doc) {
    static nb::handle property =
        rt::keep_for_process(nb::module_::import_("builtins").attr("property"));
    nb::object field_name = nb::borrow(field);
    nb::object getter = cls.function(
        name, [field_name](nb::handle self) { return rt::get(self, field_name); }, nb::arg("self"));
    cls.attr(name, property(getter, nb::none(), nb::none(), doc));
}

// with-statement support: leaving the block calls self.shutdown() (and lets
// an exception of the block go on).
inline void add_enter_exit(rt::ClassBuilder &cls) {
    static nb::handle shutdown = rt::intern("shutdown");
    cls.def(
        "__enter__", [](nb::handle self) { return nb::borrow(self); },
        nb::sig("def __enter__(self) -> Self"), nb::arg("self"), "Context manager entry.");
    cls.def(
        "__exit__",
        [](nb::handle self, nb::handle, nb::handle, nb::handle) { rt::get(self, shutdown)(); },
        nb::sig("def __exit__(self, exc_type: type[BaseException] | None, "
                "exc_val: BaseException | None, exc_tb: TracebackType | None) -> None"),
        nb::arg("self"), nb::arg("exc_type").none(), nb::arg("exc_val").none(),
        nb::arg("exc_tb").none(), "Context manager exit.");
}

// with-statement support and destruction: both end in self.shutdown().
inline void add_context_manager(rt::ClassBuilder &cls) {
    static nb::handle shutdown = rt::intern("shutdown");
    add_enter_exit(cls);
    cls.def(
        "__del__", [](nb::handle self) { rt::get(self, shutdown)(); },
        nb::sig("def __del__(self) -> None"), nb::arg("self"), "Cleanup on deletion.");
}

}  // namespace tessmir::api
