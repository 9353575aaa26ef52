#include "runtime/threads.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "runtime/attrs.hpp"
#include "runtime/exit_parking.hpp"
#include "runtime/refs.hpp"

namespace tessmir::rt {

// Thread() and start() run Python code, and start() waits for the new thread
// without the GIL: the keyword dictionary, the arguments and the thread are
// held here, outside the calls, so that a thread unwound there at exit parks
// with them still referenced.
nb::object start_thread(nb::handle target, const std::string &name, bool daemon, nb::handle args) {
    static nb::handle thread_type =
        keep_for_process(nb::module_::import_("threading").attr("Thread"));
    static nb::handle start = intern("start");
    nb::dict kwargs;
    kwargs["target"] = target;
    kwargs["name"] = name;
    kwargs["daemon"] = daemon;
    if (args.is_valid())
        kwargs["args"] = args;
    nb::object thread = park_if_unwound([&] { return thread_type(**kwargs); });
    checked(park_if_unwound([&] { return PyObject_CallMethodNoArgs(thread.ptr(), start.ptr()); }));
    return thread;
}

void check_signals() {
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

void sleep_interruptible(double seconds) {
    using clock = std::chrono::steady_clock;
    if (!(seconds > 0))
        return;
    seconds = std::min(seconds, 1e9);  // keeps the clock arithmetic in range
    constexpr auto slice = std::chrono::milliseconds(50);
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(seconds));
    for (;;) {
        auto now = clock::now();
        if (now >= deadline)
            return;
        auto step = std::min<clock::duration>(deadline - now, slice);
        {
            GilRelease unlocked;
            std::this_thread::sleep_for(step);
        }
        check_signals();
    }
}

}  // namespace tessmir::rt
