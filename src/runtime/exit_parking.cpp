#include "runtime/exit_parking.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace tessmir::rt {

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
        // Only the forced unwind (abi::__forced_unwind) can come out of here.
        // It carries no exception object, so it is caught without binding a
        // reference to one.
        park_forever();  // never rethrown: the thread sleeps until the process ends
    }
}

void install_exit_guard() {
    nb::object ident = nb::module_::import_("threading").attr("main_thread")().attr("ident");
    main_thread_ident.store(nb::cast<unsigned long>(ident));
    // A forced unwind is no C++ exception: std::current_exception() gives an
    // empty pointer for it, as for every foreign exception.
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
