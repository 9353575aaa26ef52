#include "runtime/zenoh_gate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "runtime/drain_gate.hpp"
#include "runtime/errors.hpp"
#include "runtime/exit_parking.hpp"
#include "runtime/refs.hpp"

namespace tessmir::rt {

namespace {

DrainGate &zenoh_gate() {
    static DrainGate *gate = new DrainGate();  // never destroyed: threads may outlive exit
    return *gate;
}

// The thread that closed the gate, which goes on calling Zenoh to clean up
// (0 while the gate is open).
std::atomic<unsigned long> closer{0};

bool is_closer() noexcept {
    const unsigned long id = closer.load();
    return id != 0 && id == PyThread_get_thread_ident();
}

}  // namespace

ZenohCall::ZenohCall() : entered_(zenoh_gate().try_enter()), admitted_(entered_ || is_closer()) {}

ZenohCall::~ZenohCall() {
    if (entered_)
        zenoh_gate().leave();
}

[[noreturn]] void refuse_zenoh_call(const char *text) {
    static nb::handle zenoh_error = cached_attr("zenoh", "ZError");
    raise(zenoh_error, text);
}

bool exiting() noexcept { return zenoh_gate().closed(); }

// The first thread to close the gate stays its closer.
void close_zenoh_gate() {
    unsigned long none = 0;
    closer.compare_exchange_strong(none, PyThread_get_thread_ident());
    zenoh_gate().close();
}

namespace {

nb::handle callback_threads() {
    static nb::handle threads = keep_for_process(nb::list());
    return threads;
}

// A copy of the kept threads, to be walked while is_alive and join run
// Python code, during which another thread may keep one more.
nb::list kept_callback_threads() { return nb::list(callback_threads()); }

}  // namespace

void keep_callback_thread(nb::handle thread) {
    PyObject *threads = callback_threads().ptr();
    for (nb::handle t : kept_callback_threads()) {
        if (truthy(t.attr("is_alive")()))
            continue;
        // ended: taken out of the list itself, where it is looked for anew
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(threads); ++i) {
            if (PyList_GET_ITEM(threads, i) == t.ptr()) {
                if (PyList_SetSlice(threads, i, i + 1, nullptr) != 0)
                    throw nb::python_error();
                break;
            }
        }
    }
    if (PyList_Append(threads, thread.ptr()) != 0)
        throw nb::python_error();
}

bool wait_for_zenoh_calls(double seconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(seconds));
    bool drained = zenoh_gate().wait_drained(deadline);
    for (nb::handle t : kept_callback_threads()) {
        double left = std::chrono::duration<double>(deadline - clock::now()).count();
        t.attr("join")(std::max(left, 0.0));
        drained = drained && !truthy(t.attr("is_alive")());
    }
    return drained;
}

}  // namespace tessmir::rt
