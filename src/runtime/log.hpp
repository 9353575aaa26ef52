// Logging through loguru's process-wide `logger`, so that each record carries
// the name of the tessmir module that wrote it (`logger.disable("tessmir")`
// silences the library) and calls from threads without a Python frame work.
//
// loguru takes a record's module name, function and line from its caller's
// frame. A C++ caller has no frame of its own, so every log call goes through
// a tiny compiled function whose globals are the module's namespace (it looks
// `logger` up there at call time, so tests and users may replace it) and whose
// code object carries the name of the operation that logged (the Python-level
// method or function running on this thread, see Operation below) and the
// source file and line of the log call. One such function is made per call
// site and kept.
#pragma once

#include "runtime/nb.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace tessmir::rt {

// A Python-visible operation implemented in C++ (a method or a function of
// a class): what log records name as their function.
struct Operation {
    std::string name;      // publish
    std::string qualname;  // Publisher.publish
};

// Made once per operation and kept for the process.
const Operation *new_operation(const std::string &name, const std::string &qualname);

// Marks the operation that runs on this thread for a scope; nested calls
// (a method calling back into another tessmir method) stack.
class OperationScope {
public:
    explicit OperationScope(const Operation *op) noexcept : previous_(current_) { current_ = op; }
    ~OperationScope() { current_ = previous_; }
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;

    static const Operation *current() noexcept { return current_; }

private:
    const Operation *previous_;
    inline static thread_local const Operation *current_ = nullptr;
};

// Where a log call stands in the C++ source. The compilers' builtins stand
// in default arguments, so they name the caller (std::source_location is
// missing from some clang and libstdc++ pairings).
struct Where {
    const char *file;
    unsigned line;
    const char *function;

    static constexpr Where current(const char *file = __builtin_FILE(),
                                   unsigned line = __builtin_LINE(),
                                   const char *function = __builtin_FUNCTION()) noexcept {
        return Where{file, line, function};
    }
    const char *file_name() const noexcept { return file; }
    unsigned line_number() const noexcept { return line; }
    const char *function_name() const noexcept { return function; }
};

class ModuleLogger {
public:
    // Binds `logger` (loguru's) in the module namespace unless already there,
    // and keeps the namespace for the emitters. Call once from the module body.
    void bind(nb::handle module);

    // All require the GIL. Each line is one formatted string.
    void debug(std::string_view msg, Where where = Where::current()) const {
        emit("debug", msg, where);
    }
    void info(std::string_view msg, Where where = Where::current()) const {
        emit("info", msg, where);
    }
    void warning(std::string_view msg, Where where = Where::current()) const {
        emit("warning", msg, where);
    }
    void error(std::string_view msg, Where where = Where::current()) const {
        emit("error", msg, where);
    }

    void emit(const char *level, std::string_view msg, Where where = Where::current()) const;

private:
    // The emitter of one call site, made on first use.
    nb::handle emitter(const Operation *op, const Where &where) const;

    struct Site {
        const Operation *op;
        const char *file;
        unsigned line;
        bool operator==(const Site &) const = default;
    };
    struct SiteHash {
        size_t operator()(const Site &s) const noexcept {
            return std::hash<const void *>()(s.op) ^ (std::hash<const void *>()(s.file) << 1) ^
                   (static_cast<size_t>(s.line) << 7);
        }
    };

    nb::handle globals_;    // the module's namespace, kept for the process
    nb::handle prototype_;  // code object of the emitter, before renaming
    // Touched only with the GIL held; the emitters are kept for the process.
    mutable std::unordered_map<Site, nb::handle, SiteHash> emitters_;
};

// str(obj), for building log lines and messages.
std::string text(nb::handle obj);

// f"{value}": how rates, sizes and counts stand in log lines and messages
// (30.0 stays "30.0", 30 stays "30").
std::string formatted(nb::handle value);

// "'" + str(name) + "'": how topic, service and node names stand in log lines.
inline std::string quoted(nb::handle name) { return "'" + text(name) + "'"; }

}  // namespace tessmir::rt
