#include "runtime/threads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/attrs.hpp"
#include "runtime/pyclass.hpp"

namespace tessmir::rt {

// Thread() and start() run Python code, and start() waits for the new thread
// without the GIL: the keyword dictionary, the arguments and the thread are
// held here, outside the calls, so that a thread unwound there at exit parks
// with them still referenced.
nb::object start_thread(nb::handle target, const std::string &name, bool daemon, nb::handle args) {
    static nb::handle thread_type = keep(nb::module_::import_("threading").attr("Thread"));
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

namespace {
std::atomic<unsigned long> main_thread_ident{0};
}

bool must_park() {
    if (!Py_IsFinalizing())
        return false;
    unsigned long main = main_thread_ident.load();
    return main != 0 && PyThread_get_thread_ident() != main;
}

void park_forever() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

void retake_gil(PyThreadState *state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // Only the forced unwind can come out of here. It carries no exception
        // object, so it is caught without binding a reference to one.
        park_forever();  // never rethrown: the thread sleeps until the process ends
    }
}

void install_exit_guard() {
    nb::object ident = nb::module_::import_("threading").attr("main_thread")().attr("ident");
    main_thread_ident.store(nb::cast<unsigned long>(ident));
    // A forced unwind is no C++ exception: std::current_exception() gives an
    // empty pointer for it.
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        if (!p) {
            if (must_park())
                park_forever();
            throw;
        }
        std::rethrow_exception(p);
    });
}

}  // namespace tessmir::rt
