#include "utils/periodic_executor.hpp"

#include <string>

#include "runtime/arguments.hpp"
#include "runtime/attrs.hpp"
#include "runtime/errors.hpp"
#include "runtime/exit_parking.hpp"
#include "utils/py_numbers.hpp"
#include "utils/rate_limiter_module.hpp"

namespace tessmir::utils {

namespace {

const rt::ModuleLogger &log = rate_limiter_log;

using rt::call;
using rt::call_method;
using rt::get;
using rt::set;
using rt::truthy;

// Interned names: the executor's fields, what it calls on its limiter and its
// thread, and the mark a worker carries of the worker it replaced.
struct Names {
    nb::handle func, rate_hz, limiter, thread, running, exception, run, is_alive, join, start,
        sleep, done, get_stats, predecessor;
};
Names names;

// A table entry left out fails the build: its handle would be null.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
void init_names() {
    names = Names{.func = rt::intern("func"),
                  .rate_hz = rt::intern("rate_hz"),
                  .limiter = rt::intern("_limiter"),
                  .thread = rt::intern("_thread"),
                  .running = rt::intern("_running"),
                  .exception = rt::intern("_exception"),
                  .run = rt::intern("_run"),
                  .is_alive = rt::intern("is_alive"),
                  .join = rt::intern("join"),
                  .start = rt::intern("start"),
                  .sleep = rt::intern("sleep"),
                  .done = rt::intern("done"),
                  .get_stats = rt::intern("get_stats"),
                  .predecessor = rt::intern("_tessmir_predecessor")};
}
#pragma GCC diagnostic pop

void executor_init(nb::handle self, nb::handle func, nb::handle rate_hz, nb::handle adaptive) {
    // Every cycle calls it: one that cannot be called is refused here, not
    // logged by every start.
    rt::require_callable("func", func);
    set(self, names.func, func);
    set(self, names.rate_hz, rate_hz);
    set(self, names.limiter,
        rate_limiter_globals["RateLimiter"](rate_hz, nb::arg("adaptive") = adaptive));
    set(self, names.thread, nb::none());
    set(self, names.running, Py_False);
    set(self, names.exception, nb::none());
}

void executor_start(nb::handle self) {
    if (truthy(get(self, names.running)))
        return;
    set(self, names.running, Py_True);
    try {
        nb::object thread = rate_limiter_globals["threading"].attr("Thread")(
            nb::arg("target") = get(self, names.run), nb::arg("daemon") = true);
        nb::object earlier = get(self, names.thread);
        if (!earlier.is_none())
            set(thread, names.predecessor, earlier);
        set(self, names.thread, thread);
        call_method(thread, names.start);
    } catch (...) {
        // no worker runs: the executor must not claim to be running
        set(self, names.running, Py_False);
        throw;
    }
    log.info("Started periodic executor at " + rt::formatted(get(self, names.rate_hz)) + " Hz");
}

void executor_stop(nb::handle self, nb::handle timeout) {
    if (!truthy(get(self, names.running)))
        return;
    set(self, names.running, Py_False);
    nb::object thread = get(self, names.thread);
    if (!thread.is_none()) {
        get(thread, names.join)(timeout);
        if (truthy(call_method(thread, names.is_alive)))
            log.warning("Periodic executor thread did not stop gracefully");
    }
    log.info("Stopped periodic executor");
}

// A worker belongs to the latest run while it is the recorded thread; a
// worker left over from a stop that timed out is superseded by the next
// start, and ends without another call.
bool is_current(nb::handle self, nb::handle me) {
    nb::object recorded = get(self, names.thread);
    return recorded.is_none() || recorded.is(me);
}

bool keeps_running(nb::handle self, nb::handle me) {
    return truthy(get(self, names.running)) && is_current(self, me);
}

// How long a new worker waits for the one it replaced before it looks again
// whether it still runs.
constexpr double kJoinSlice = 0.05;

// A restart after a stop that timed out may find the worker it replaced still
// inside the function, or waiting on the shared limiter. A new worker
// therefore waits, before its first cycle, for the worker it replaced to end,
// and so, through that one's own wait, for every earlier worker: two never
// call the function at once nor use the limiter together. A worker that never
// started (its start failed), was stopped before it began, or ended before its
// own wait was over keeps its mark, and the wait goes on to the worker it
// replaced. What is waited for is an earlier worker's end, which user code
// holds for as long as a call of the function lasts (a function that restarts
// the executor from inside itself holds the new worker until it returns). The
// wait is joined in slices, between which the new worker looks whether it
// still runs: one stopped or replaced meanwhile gives the wait up, so a stop
// that joins it (from that very function, say) is never held by it.
void wait_for_earlier_workers(nb::handle self, nb::handle me) {
    nb::object slice = nb::float_(kJoinSlice);
    nb::object earlier = rt::find(me, names.predecessor);
    while (earlier.is_valid() && !earlier.is_none()) {
        while (truthy(rt::call_parking(get(earlier, names.is_alive)))) {
            if (!keeps_running(self, me))
                return;
            rt::call_parking(get(earlier, names.join), slice);  // the GIL is released inside join
        }
        earlier = rt::find(earlier, names.predecessor);
    }
    // Every earlier worker has ended: the chain is let go.
    if (rt::has(me, names.predecessor) && PyObject_DelAttr(me.ptr(), names.predecessor.ptr()) != 0)
        throw nb::python_error();
}

void executor_run(nb::handle self) {
    nb::object me = rate_limiter_globals["threading"].attr("current_thread")();
    // The failure is taken out of the C++ exception before it is logged: a
    // daemon worker that Python unwinds at exit while the logger runs
    // (runtime/exit_parking.hpp) must neither destroy a live nb::python_error nor
    // free the exception without the GIL, either of which ends the process.
    rt::ExitSafeObject failure;
    try {
        wait_for_earlier_workers(self, me);
        while (keeps_running(self, me)) {
            nb::object limiter = get(self, names.limiter);
            call_method(limiter, names.sleep);
            if (!keeps_running(self, me))
                break;
            call(get(self, names.func));
            call_method(limiter, names.done);
        }
    } catch (nb::python_error &e) {
        e.restore();
        failure = rt::ExitSafeObject(nb::steal(PyErr_GetRaisedException()));
    }
    if (!failure.is_valid())
        return;
    // An exit request ends the worker through the thread's own handling; a
    // failure is logged and kept, before the flag is cleared.
    const bool exit_request = !PyErr_GivenExceptionMatches(failure.ptr(), PyExc_Exception);
    if (!exit_request) {
        log.error("Error in periodic executor: " + rt::error_text(failure));
        set(self, names.exception, failure);
    }
    // Whatever ended the worker ended its run; a superseded worker's end must
    // not stop the run that replaced it.
    if (is_current(self, me))
        set(self, names.running, Py_False);
    if (exit_request)
        rt::reraise(std::move(failure));
}

nb::object executor_is_running(nb::handle self) { return get(self, names.running); }

nb::object executor_stats(nb::handle self) {
    nb::object stats = call_method(get(self, names.limiter), names.get_stats);
    stats["running"] = get(self, names.running);
    nb::object failure = get(self, names.exception);
    stats["exception"] = failure.is_none() ? nb::object(nb::none()) : nb::object(nb::str(failure));
    return stats;
}

}  // namespace

nb::object build_executor_class(nb::module_ &m) {
    init_names();
    rt::ClassBuilder cls(m, "PeriodicExecutor", "Execute a function periodically at a fixed rate.");
    cls.def("__init__", &executor_init,
            nb::sig("def __init__(self, func: Callable[[], object], rate_hz: SupportsFloat, "
                    "adaptive: bool = False) -> None"),
            nb::arg("self"), nb::arg("func").none(), nb::arg("rate_hz").none(),
            nb::arg("adaptive") = false,
            "Initialize the executor; nothing runs until start.\n\n"
            "Args:\n"
            "    func: Function called with no arguments on every cycle\n"
            "    rate_hz: Rate in Hz\n"
            "    adaptive: Use an adaptive rate limiter\n\n"
            "Raises:\n"
            "    TypeError: The function cannot be called, or the rate is not a real number\n"
            "    ValueError: The rate is outside the limiter's accepted range");
    cls.def("start", &executor_start, nb::sig("def start(self) -> None"), nb::arg("self"),
            "Start the worker thread, unless one is running.");
    cls.def("stop", &executor_stop, nb::sig("def stop(self, timeout: float = 5.0) -> None"),
            nb::arg("self"), nb::arg("timeout") = 5.0,
            "Stop the worker and wait for it.\n\n"
            "Args:\n"
            "    timeout: Seconds to wait for the worker to end");
    cls.def("_run", &executor_run, nb::sig("def _run(self) -> None"), nb::arg("self"),
            "Worker loop: wait for the deadline, call the function, report the end of the "
            "cycle.");
    cls.def("is_running", &executor_is_running, nb::sig("def is_running(self) -> bool"),
            nb::arg("self"),
            "Whether the executor is running.\n\n"
            "Returns:\n"
            "    The running flag");
    cls.def("get_stats", &executor_stats, nb::sig("def get_stats(self) -> _ExecutorStats"),
            nb::arg("self"),
            "Statistics of the executor.\n\n"
            "Returns:\n"
            "    The limiter's statistics plus running and exception (the text of the "
            "failure that ended the worker, or None)");
    return cls.build();
}

}  // namespace tessmir::utils
