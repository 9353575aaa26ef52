// Logging through loguru's process-wide `logger`, so that each record carries
// the name of the tessmir module that wrote it (`logger.disable("tessmir")`
// silences the library) and calls from threads without a Python frame work.
//
// loguru takes the record's module from its caller's frame. A C++ caller has
// no frame of its own, so every module gets one tiny compiled function whose
// globals are the module's namespace; it looks up `logger` there at call time
// (tests and users may replace it) and forwards the already formatted line.
#pragma once

#include "runtime/nb.hpp"

#include <string>
#include <string_view>

namespace tessmir::rt {

namespace nb = nanobind;

class ModuleLogger {
public:
    // Binds `logger` (loguru's) in the module namespace unless already there,
    // and makes this module's emitter. Call once from the module body.
    void bind(nb::handle module);

    // All require the GIL. Each line is one formatted string.
    void debug(std::string_view msg) const { emit("debug", msg); }
    void info(std::string_view msg) const { emit("info", msg); }
    void warning(std::string_view msg) const { emit("warning", msg); }
    void error(std::string_view msg) const { emit("error", msg); }

    // Logs without ever raising: for the paths (callbacks, clean-up) that must
    // not fail because a log sink did.
    void emit_noexcept(const char *level, std::string_view msg) const noexcept;

    void emit(const char *level, std::string_view msg) const;

private:
    nb::handle emit_;  // kept for the life of the process
};

// str(obj), for building log lines and messages.
std::string text(nb::handle obj);

// "'" + str(name) + "'": how topic, service and node names stand in log lines.
inline std::string quoted(nb::handle name) { return "'" + text(name) + "'"; }

}  // namespace tessmir::rt
