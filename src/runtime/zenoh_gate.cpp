#include "runtime/zenoh_gate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "runtime/errors.hpp"
#include "runtime/exit_parking.hpp"
#include "runtime/refs.hpp"

namespace tessmir::rt {

namespace {

struct ZenohGate {
    std::atomic<long> in_flight{0};
    std::atomic<bool> closed{false};
    std::atomic<unsigned long> closer{0};
    std::mutex m;
    std::condition_variable drained;
};

ZenohGate &zenoh_gate() {
    static ZenohGate *gate = new ZenohGate();  // never destroyed: threads may outlive exit
    return *gate;
}

}  // namespace

// The count goes up before the flag is read, and close_zenoh_gate sets the
// flag before the count is read (both sequentially consistent): a call either
// sees the gate closed or is seen in flight by the wait.
ZenohCall::ZenohCall() : admitted_(true) {
    ZenohGate &gate = zenoh_gate();
    gate.in_flight.fetch_add(1);
    if (gate.closed.load() && gate.closer.load() != PyThread_get_thread_ident()) {
        admitted_ = false;
        if (gate.in_flight.fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> lk(gate.m);
            gate.drained.notify_all();
        }
    }
}

ZenohCall::~ZenohCall() {
    if (!admitted_)
        return;
    ZenohGate &gate = zenoh_gate();
    if (gate.in_flight.fetch_sub(1) == 1 && gate.closed.load()) {
        std::lock_guard<std::mutex> lk(gate.m);
        gate.drained.notify_all();
    }
}

[[noreturn]] void refuse_zenoh_call(const char *text) {
    static nb::handle zenoh_error = cached_attr("zenoh", "ZError");
    raise(zenoh_error, text);
}

void close_zenoh_gate() {
    ZenohGate &gate = zenoh_gate();
    if (!gate.closed.load())
        gate.closer.store(PyThread_get_thread_ident());
    gate.closed.store(true);
}

namespace {

nb::handle callback_threads() {
    static nb::handle threads = keep(nb::list());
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
    ZenohGate &gate = zenoh_gate();
    bool drained;
    {
        GilRelease unlocked;
        std::unique_lock<std::mutex> lk(gate.m);
        drained = gate.drained.wait_until(lk, deadline, [&] { return gate.in_flight.load() == 0; });
    }
    for (nb::handle t : kept_callback_threads()) {
        double left = std::chrono::duration<double>(deadline - clock::now()).count();
        t.attr("join")(std::max(left, 0.0));
        drained = drained && !truthy(t.attr("is_alive")());
    }
    return drained;
}

}  // namespace tessmir::rt
