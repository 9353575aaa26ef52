#include "runtime/log.hpp"

#include "runtime/pyclass.hpp"
#include "runtime/threads.hpp"

namespace tessmir::rt {

namespace {

constexpr const char *kEmitterSource =
    "def _log(level, message):\n"
    "    getattr(logger, level)(message)\n";

}  // namespace

void ModuleLogger::bind(nb::handle module) {
    nb::dict globals = nb::borrow<nb::dict>(module.attr("__dict__"));
    if (!globals.contains("logger"))
        globals["logger"] = nb::module_::import_("loguru").attr("logger");

    nb::module_ builtins = nb::module_::import_("builtins");
    std::string filename = "<" + nb::cast<std::string>(module.attr("__name__")) + ">";
    nb::object code = builtins.attr("compile")(kEmitterSource, filename, "exec");
    // Separate locals: the function lands there, not in the module, while
    // its globals are the module's namespace.
    nb::dict scratch;
    builtins.attr("exec")(code, globals, scratch);
    emit_ = keep(scratch["_log"]);
}

// A log sink may give the GIL up (its lock, its file): a daemon thread
// unwound there at exit parks, with the line still held here.
void ModuleLogger::emit(const char *level, std::string_view msg) const {
    if (!emit_.is_valid())
        return;
    nb::str line(msg.data(), msg.size());
    call_parking(emit_, level, line);
}

void ModuleLogger::emit_noexcept(const char *level, std::string_view msg) const noexcept {
    try {
        emit(level, msg);
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("tessmir logging");
    } catch (...) {
    }
}

std::string text(nb::handle obj) {
    nb::str s = nb::str(obj);
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) {
        // Lone surrogates cannot be written as UTF-8: keep them escaped.
        PyErr_Clear();
        nb::bytes bytes = nb::borrow<nb::bytes>(s.attr("encode")("utf-8", "backslashreplace"));
        return std::string(bytes.c_str(), bytes.size());
    }
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace tessmir::rt
