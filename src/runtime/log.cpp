#include "runtime/log.hpp"

#include <string_view>

#include "runtime/exit_parking.hpp"
#include "runtime/refs.hpp"

namespace tessmir::rt {

namespace {

// One line, so that the record's line is the code object's first line.
constexpr const char *kEmitterSource =
    "def _log(level, message): getattr(logger, level)(message)\n";

// "void tessmir::api::{anonymous}::publish(nanobind::handle, ...)" -> "publish":
// what a record names when no Python-level operation is running (a module
// body, a thread of the library's own).
std::string plain_function_name(const char *signature) {
    std::string_view s(signature);
    s = s.substr(0, s.find('('));
    size_t colon = s.rfind("::");
    if (colon != std::string_view::npos)
        s = s.substr(colon + 2);
    size_t space = s.rfind(' ');
    if (space != std::string_view::npos)
        s = s.substr(space + 1);
    return s.empty() ? std::string("<native>") : std::string(s);
}

// The source path from the project's src/ directory on ("src/api/publisher.cpp"),
// so that a record's module reads "publisher".
std::string source_path(const char *file) {
    std::string_view s(file);
    size_t src = s.rfind("/src/");
    if (src != std::string_view::npos)
        s = s.substr(src + 1);
    return std::string(s);
}

}  // namespace

const Operation *new_operation(const std::string &name, const std::string &qualname) {
    // Leaked on purpose: records may name an operation until the process ends.
    return new Operation{name, qualname};
}

void ModuleLogger::bind(nb::handle module) {
    nb::dict globals = nb::borrow<nb::dict>(module.attr("__dict__"));
    if (!globals.contains("logger"))
        globals["logger"] = nb::module_::import_("loguru").attr("logger");

    nb::module_ builtins = nb::module_::import_("builtins");
    std::string filename = "<" + nb::cast<std::string>(module.attr("__name__")) + ">";
    nb::object code = builtins.attr("compile")(kEmitterSource, filename, "exec");
    // Separate locals: the function lands there, not in the module.
    nb::dict scratch;
    builtins.attr("exec")(code, globals, scratch);
    prototype_ = keep_for_process(scratch["_log"].attr("__code__"));
    globals_ = keep_for_process(globals);
}

nb::handle ModuleLogger::emitter(const Operation *op, const Where &where) const {
    Site site{op, where.file_name(), static_cast<unsigned>(where.line_number())};
    auto found = emitters_.find(site);
    if (found != emitters_.end())
        return found->second;

    std::string name = op ? op->name : plain_function_name(where.function_name());
    std::string qualname = op ? op->qualname : name;
    nb::dict changes;
    changes["co_name"] = name;
    changes["co_qualname"] = qualname;
    changes["co_filename"] = source_path(where.file_name());
    changes["co_firstlineno"] = where.line_number() > 0 ? static_cast<int>(where.line_number()) : 1;
    nb::object code = prototype_.attr("replace")(**changes);
    static nb::handle function_type =
        keep_for_process(nb::module_::import_("types").attr("FunctionType"));
    nb::handle emit = keep_for_process(function_type(code, globals_, name.c_str()));
    emitters_.emplace(site, emit);
    return emit;
}

// A log sink may give the GIL up (its lock, its file): a daemon thread
// unwound there at exit parks, with the line still held here.
void ModuleLogger::emit(const char *level, std::string_view msg, Where where) const {
    if (!prototype_.is_valid())
        return;
    nb::handle emit = emitter(OperationScope::current(), where);
    nb::str line(msg.data(), msg.size());
    call_parking(emit, level, line);
}

std::string formatted(nb::handle value) {
    return text(checked(PyObject_Format(value.ptr(), nullptr)));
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
