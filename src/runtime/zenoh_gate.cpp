#include "runtime/zenoh_gate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <pthread.h>

#include "runtime/drain_gate.hpp"
#include "runtime/errors.hpp"
#include "runtime/exit_parking.hpp"
#include "runtime/refs.hpp"

namespace tessmir::rt {

namespace {

// The thread that closed the gate, which goes on calling Zenoh to clean up
// (0 while the gate is open, and in a forked child).
std::atomic<unsigned long> closer{0};

// Set in a child forked after the gate's first use, and never reset.
std::atomic<bool> forked_child{false};

// The gate, for the fork handler, which must not wait for the static's guard
// (the thread that held it at the fork is not in the child).
DrainGate *made_gate = nullptr;

// Runs in the child right after fork(), where only async-signal-safe work is
// allowed: three atomic stores.
void close_in_forked_child() {
    forked_child.store(true);
    closer.store(0);
    made_gate->close();
}

DrainGate &zenoh_gate() {
    static DrainGate *gate = [] {
        made_gate = new DrainGate();  // never destroyed: threads may outlive exit
        pthread_atfork(nullptr, nullptr, close_in_forked_child);
        return made_gate;
    }();
    return *gate;
}

bool is_closer() noexcept {
    const unsigned long id = closer.load();
    return id != 0 && id == PyThread_get_thread_ident();
}

// The refusal's text, made by the first refusal; compared by identity.
PyObject *fork_refusal_text = nullptr;

constexpr const char *kForkRefusal =
    "Zenoh cannot be used in a process forked after Zenoh ran in its parent. Start such "
    "processes with multiprocessing.get_context(\"spawn\") or \"forkserver\" (or pass that "
    "context to ProcessPoolExecutor), or fork before the first session is opened";

}  // namespace

ZenohCall::ZenohCall() : entered_(zenoh_gate().try_enter()), admitted_(entered_ || is_closer()) {}

ZenohCall::~ZenohCall() {
    if (entered_)
        zenoh_gate().leave();
}

[[noreturn]] void refuse_zenoh_call(const char *text) {
    if (forked_after_zenoh()) {
        if (!fork_refusal_text)
            fork_refusal_text = keep_for_process(nb::str(kForkRefusal)).ptr();
        PyErr_SetObject(PyExc_RuntimeError, fork_refusal_text);
        throw nb::python_error();
    }
    static nb::handle zenoh_error = cached_attr("zenoh", "ZError");
    raise(zenoh_error, text);
}

bool forked_after_zenoh() noexcept { return forked_child.load(); }

void refuse_in_forked_child() {
    if (forked_after_zenoh())
        refuse_zenoh_call(kSessionClosed);
}

bool is_fork_refusal(nb::handle exc) noexcept {
    if (!forked_after_zenoh() || !fork_refusal_text ||
        !Py_IS_TYPE(exc.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_RuntimeError)))
        return false;
    nb::object args = nb::steal(PyException_GetArgs(exc.ptr()));
    return args.is_valid() && PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) == 1 &&
           PyTuple_GET_ITEM(args.ptr(), 0) == fork_refusal_text;
}

bool exiting() noexcept { return zenoh_gate().closed(); }

// The first thread to close the gate stays its closer; a forked child has
// none.
void close_zenoh_gate() {
    if (forked_after_zenoh())
        return;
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
