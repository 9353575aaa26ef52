// tessmir.utils.rate_limiter: RateLimiter and AdaptiveRateLimiter here, the
// module body, and PeriodicExecutor (periodic_executor.cpp).
//
// The limiter paces a loop on a fixed grid of deadlines read off the
// performance counter. Its state lives in ordinary instance attributes (it is
// a plain class whose public fields callers read and tests set), while the
// arithmetic and the wait are C++: the wait (precise_wait.cpp) runs with the
// GIL released, so other Python threads and Zenoh's delivery threads run
// while a loop is paced, and it still reacts to Ctrl-C on the main thread.
// The achieved rate's statistics are in rate_statistics.cpp.
//
// The module's `time` is looked up at call time and handed to the clock and
// the wait, which tell the interpreter's own functions from substitutes.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/arguments.hpp"
#include "runtime/attrs.hpp"
#include "runtime/numpy_api.hpp"
#include "runtime/runtime.hpp"
#include "utils/periodic_executor.hpp"
#include "utils/precise_wait.hpp"
#include "utils/py_numbers.hpp"
#include "utils/rate_limiter.hpp"
#include "utils/rate_limiter_module.hpp"
#include "utils/rate_statistics.hpp"

namespace tessmir::utils {

rt::ModuleLogger rate_limiter_log;
rt::ModuleGlobals rate_limiter_globals;

namespace {

// Interned attribute names: the hot paths read and write a dozen fields.
struct Names {
    nb::handle target_rate_hz, period_sec, period_ns, window_size, adaptive, last_time_ns,
        next_time_ns, start_time_ns, duration_buffer, missed_deadlines, iterations,
        last_sleep_end_ns, avg_processing_ns, processing_samples, lock, update_processing_average,
        high_precision_sleep, sleep, done, acquire, get_actual_rate, get_average_rate, append, pop,
        clear;
};
Names names;

using rt::call_method;
using rt::get;
using rt::increment;
using rt::intern;
using rt::set;
using rt::truthy;

// A table entry left out fails the build: its handle would be null.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
void init_names() {
    names = Names{.target_rate_hz = intern("target_rate_hz"),
                  .period_sec = intern("period_sec"),
                  .period_ns = intern("period_ns"),
                  .window_size = intern("window_size"),
                  .adaptive = intern("adaptive"),
                  .last_time_ns = intern("last_time_ns"),
                  .next_time_ns = intern("next_time_ns"),
                  .start_time_ns = intern("start_time_ns"),
                  .duration_buffer = intern("duration_buffer"),
                  .missed_deadlines = intern("missed_deadlines"),
                  .iterations = intern("iterations"),
                  .last_sleep_end_ns = intern("_last_sleep_end_ns"),
                  .avg_processing_ns = intern("_avg_processing_ns"),
                  .processing_samples = intern("_processing_samples"),
                  .lock = intern("_lock"),
                  .update_processing_average = intern("_update_processing_average"),
                  .high_precision_sleep = intern("_high_precision_sleep"),
                  .sleep = intern("sleep"),
                  .done = intern("done"),
                  .acquire = intern("acquire"),
                  .get_actual_rate = intern("get_actual_rate"),
                  .get_average_rate = intern("get_average_rate"),
                  .append = intern("append"),
                  .pop = intern("pop"),
                  .clear = intern("clear")};
}
#pragma GCC diagnostic pop

// The module's `time`, looked up at call time (tests substitute it).
i128 clock_ns() { return clock_ns_of(rate_limiter_globals["time"]); }

void high_precision_sleep(nb::handle self, nb::handle sleep_ns) {
    if (rt::compare(sleep_ns, nb::int_(0), Py_GT))
        precise_wait(rate_limiter_globals["time"], sleep_ns);
}

// Holds the limiter's `_lock` (a threading.Lock) for one bookkeeping section.
struct LimiterLockGuard {
    rt::PyLockGuard guard;
    explicit LimiterLockGuard(nb::handle self) : guard(get(self, names.lock)) {}
};

// The accepted rates: a period of at least one whole nanosecond that fits a
// signed 64-bit count.
constexpr double kMaxRate = 1e9;
constexpr double kTwoPow63 = 9223372036854775808.0;

std::string accepted_range_text() {
    // 1e9 / 2**63, the rate whose period is 2**63 ns, in its shortest form
    return "Rate must be finite, above " + rt::formatted(new_float(kMaxRate / kTwoPow63)) +
           " Hz and at most 1e9 Hz, got ";
}

}  // namespace

// A rate is a real number that float() reads (an int, a Decimal, NumPy's
// numbers), and the grid is reckoned from that float. What float() cannot
// read (text read from a file, say) is refused naming the parameter, not as a
// comparison that fails; an int too large for a float is an infinite rate of
// its sign.
double accepted_rate(const char *parameter, nb::handle rate_hz) {
    double rate;
    try {
        rate = rt::real_number(parameter, rate_hz);
    } catch (nb::python_error &e) {
        if (!PyLong_Check(rate_hz.ptr()) || !e.matches(PyExc_OverflowError))
            throw;
        rate = rt::compare(rate_hz, nb::int_(0), Py_LT) ? -HUGE_VAL : HUGE_VAL;
    }
    if (rate <= 0)
        rt::raise(PyExc_ValueError, "Rate must be positive, got " + rt::formatted(rate_hz));
    // A period under 1 ns (rates above 1e9 Hz, an infinite rate) would never
    // move the grid, NaN never compares, and a period of 2**63 ns or more does
    // not fit the clock arithmetic.
    const double period = 1e9 / rate;
    if (!(period >= 1.0 && period < kTwoPow63))
        rt::raise(PyExc_ValueError, accepted_range_text() + rt::formatted(rate_hz));
    return rate;
}

namespace {

// A new run's grid: the first deadline one period after `now`.
void restart_grid(nb::handle self, i128 now, i128 period) {
    nb::object now_obj = from_i128(now);
    set(self, names.last_time_ns, now_obj);
    set(self, names.next_time_ns, from_i128(now + period));
    set(self, names.start_time_ns, now_obj);
}

// A new run's counters and learned processing time.
void zero_counters(nb::handle self) {
    set(self, names.missed_deadlines, nb::int_(0));
    set(self, names.iterations, nb::int_(0));
    set(self, names.last_sleep_end_ns, nb::none());
    set(self, names.avg_processing_ns, nb::float_(0.0));
    set(self, names.processing_samples, nb::int_(0));
}

void limiter_init(nb::handle self, nb::handle rate_hz, nb::handle window_size,
                  nb::handle adaptive) {
    const double rate = accepted_rate("rate_hz", rate_hz);

    nb::object one = nb::int_(1);
    nb::object window = rt::compare(window_size, one, Py_GT) ? nb::borrow(window_size) : one;

    i128 now = clock_ns();
    auto period_ns = static_cast<int64_t>(1e9 / rate);  // truncated toward zero

    set(self, names.target_rate_hz, rate_hz);
    set(self, names.period_sec, new_float(1.0 / rate));
    set(self, names.period_ns, nb::int_(period_ns));
    set(self, names.window_size, window);
    set(self, names.adaptive, adaptive);
    restart_grid(self, now, period_ns);
    set(self, names.duration_buffer, nb::list());
    zero_counters(self);
    set(self, names.lock, rt::new_py_lock());
}

void adaptive_init(nb::handle self, nb::handle rate_hz, nb::handle window_size) {
    limiter_init(self, rate_hz, window_size, Py_True);
}

// A period set to zero or below by hand could never pass `current`.
i128 positive_period(nb::handle self) {
    i128 period = to_i128(get(self, names.period_ns));
    if (period <= 0)
        rt::raise(PyExc_ValueError,
                  "period_ns must be positive, got " + rt::text(get(self, names.period_ns)));
    return period;
}

// Appends one interval (seconds) and drops the oldest entry once when the
// buffer holds more than the window.
void record_interval(nb::handle self, double seconds) {
    nb::object buffer = get(self, names.duration_buffer);
    get(buffer, names.append)(new_float(seconds));
    nb::object size = nb::int_(nb::len(buffer));
    if (rt::compare(size, get(self, names.window_size), Py_GT))
        get(buffer, names.pop)(0);
}

// Mixes the time from the end of the last wait to `now` into the average.
void add_processing_sample(nb::handle self, i128 now, nb::handle last_end, double alpha) {
    get(self, names.update_processing_average)(from_i128(now - to_i128(last_end)), alpha);
}

void limiter_sleep(nb::handle self) {
    i128 sleep_time;
    {
        LimiterLockGuard locked(self);
        i128 current = clock_ns();
        bool adaptive = truthy(get(self, names.adaptive));

        if (adaptive) {
            nb::object last_end = get(self, names.last_sleep_end_ns);
            if (!last_end.is_none()) {
                add_processing_sample(self, current, last_end, 0.15);
                increment(self, names.processing_samples);
            }
        }

        i128 next = to_i128(get(self, names.next_time_ns));
        sleep_time = next - current;

        if (adaptive && sleep_time > 0) {
            double avg = as_double(get(self, names.avg_processing_ns));
            if (avg > 0) {
                i128 period = to_i128(get(self, names.period_ns));
                double learned = avg * 0.95;
                // beyond the period the shortened wait would not be positive
                if (learned < static_cast<double>(period)) {
                    i128 adjusted = period - static_cast<i128>(learned);
                    if (adjusted > 0 && adjusted < sleep_time)
                        sleep_time = adjusted;
                }
            }
        }

        if (sleep_time <= 0) {
            increment(self, names.missed_deadlines);
            // the first grid point strictly after `current`, one count however
            // many periods were lost
            if (next <= current) {
                i128 period = positive_period(self);
                next += ((current - next) / period + 1) * period;
            }
        } else {
            next += to_i128(get(self, names.period_ns));
        }
        set(self, names.next_time_ns, from_i128(next));
    }

    if (sleep_time > 0)
        get(self, names.high_precision_sleep)(from_i128(sleep_time));

    LimiterLockGuard locked(self);
    i128 now = clock_ns();
    nb::object iterations = increment(self, names.iterations);
    if (rt::compare(iterations, nb::int_(1), Py_GT)) {
        i128 last = to_i128(get(self, names.last_time_ns));
        record_interval(self, static_cast<double>(now - last) / 1e9);
    }
    nb::object now_obj = from_i128(now);
    set(self, names.last_time_ns, now_obj);
    if (truthy(get(self, names.adaptive)))
        set(self, names.last_sleep_end_ns, now_obj);
}

void update_processing_average(nb::handle self, nb::handle processing_time_ns, nb::handle alpha) {
    nb::object samples = get(self, names.processing_samples);
    if (!rt::compare(samples, nb::int_(0), Py_GT)) {
        set(self, names.avg_processing_ns, processing_time_ns);
        return;
    }
    double a = as_double(alpha);
    double avg = a * as_double(processing_time_ns) +
                 (1.0 - a) * as_double(get(self, names.avg_processing_ns));
    set(self, names.avg_processing_ns, new_float(avg));
}

// `sleep` updates the average under the lock; `done` takes it too, so that a
// `done` on one thread cannot race a `sleep` on another over the same average.
void limiter_done(nb::handle self) {
    if (!truthy(get(self, names.adaptive)))
        return;
    LimiterLockGuard locked(self);
    nb::object last_end = get(self, names.last_sleep_end_ns);
    if (last_end.is_none())
        return;
    i128 now = clock_ns();
    add_processing_sample(self, now, last_end, 0.2);
}

double limiter_actual_rate(nb::handle self) {
    LimiterLockGuard locked(self);
    nb::object buffer = get(self, names.duration_buffer);
    size_t n = nb::len(buffer);
    if (n < 3)
        return 0.0;
    std::vector<double> durations;
    durations.reserve(n);
    for (nb::handle item : buffer)
        durations.push_back(as_double(item));

    std::optional<double> mean = interquartile_mean(durations);
    double robust_avg_sec = mean ? *mean : median_of(durations, rate_limiter_globals["median"]);
    if (robust_avg_sec <= 0)
        return 0.0;
    return 1.0 / robust_avg_sec;
}

double limiter_average_rate(nb::handle self) {
    LimiterLockGuard locked(self);
    nb::object iterations = get(self, names.iterations);
    if (!rt::compare(iterations, nb::int_(1), Py_GT))
        return 0.0;
    double total_sec =
        static_cast<double>(clock_ns() - to_i128(get(self, names.start_time_ns))) / 1e9;
    if (!(total_sec > 0))
        return 0.0;
    return as_double(iterations) / total_sec;
}

void limiter_reset(nb::handle self) {
    LimiterLockGuard locked(self);
    i128 now = clock_ns();
    restart_grid(self, now, to_i128(get(self, names.period_ns)));
    call_method(get(self, names.duration_buffer), names.clear);
    zero_counters(self);
}

nb::dict limiter_stats(nb::handle self) {
    nb::object actual = call_method(self, names.get_actual_rate);
    nb::object average = call_method(self, names.get_average_rate);
    nb::dict stats;
    stats["actual_rate"] = actual;
    stats["average_rate"] = average;
    // The counters are read in one section, so that they agree with each other.
    LimiterLockGuard locked(self);
    stats["target_rate"] = get(self, names.target_rate_hz);
    stats["missed_deadlines"] = get(self, names.missed_deadlines);
    stats["iterations"] = get(self, names.iterations);
    nb::object adaptive = get(self, names.adaptive);
    stats["adaptive"] = adaptive;
    if (truthy(adaptive) && rt::compare(get(self, names.processing_samples), nb::int_(0), Py_GT))
        stats["avg_processing_ms"] = get(self, names.avg_processing_ns) / nb::float_(1e6);
    return stats;
}

bool limiter_try_grant(nb::handle self) {
    LimiterLockGuard locked(self);
    i128 current = clock_ns();
    nb::object iterations = get(self, names.iterations);
    bool first = !truthy(iterations);  // iterations == 0
    if (!first && current < to_i128(get(self, names.next_time_ns)))
        return false;
    i128 period = to_i128(get(self, names.period_ns));
    nb::object current_obj = from_i128(current);
    set(self, names.last_time_ns, current_obj);
    set(self, names.next_time_ns, from_i128(current + period));
    iterations = increment(self, names.iterations);
    if (nb::len(get(self, names.duration_buffer)) >= 1) {
        double since_start = static_cast<double>(current - to_i128(get(self, names.start_time_ns)));
        record_interval(self, since_start / 1e9 / as_double(iterations));
    }
    if (truthy(get(self, names.adaptive)))
        set(self, names.last_sleep_end_ns, current_obj);
    return true;
}

bool limiter_acquire(nb::handle self, nb::handle blocking, nb::handle timeout) {
    if (truthy(blocking)) {
        call_method(self, names.sleep);
        return true;
    }
    return limiter_try_grant(self);
}

nb::object build_limiter_class(nb::module_ &m) {
    rt::ClassBuilder cls(m, "RateLimiter",
                         "High-precision rate limiter with optional adaptive processing "
                         "compensation.");
    cls.def("__init__", &limiter_init,
            nb::sig("def __init__(self, rate_hz: SupportsFloat, window_size: int = 50, "
                    "adaptive: bool = False) -> None"),
            nb::arg("self"), nb::arg("rate_hz").none(), nb::arg("window_size") = 50,
            nb::arg("adaptive") = false,
            "Initialize the rate limiter.\n\n"
            "Args:\n"
            "    rate_hz: Target rate in Hz\n"
            "    window_size: Number of recent intervals kept for the achieved rate\n"
            "    adaptive: Learn the processing time and shorten waits accordingly\n\n"
            "Raises:\n"
            "    TypeError: The rate is not a real number (text, None)\n"
            "    ValueError: The rate is not above 0, or its period is not a whole number "
            "of nanoseconds from 1 to 2**63 - 1");
    cls.def("sleep", &limiter_sleep, nb::sig("def sleep(self) -> None"), nb::arg("self"),
            "Wait until the next deadline of the grid.\n\n"
            "Returns at once, counting a missed deadline, when that deadline has passed; "
            "late calls are not made up by a burst.");
    cls.def("done", &limiter_done, nb::sig("def done(self) -> None"), nb::arg("self"),
            "Mark the end of the processing phase (adaptive mode only).");
    cls.def("_update_processing_average", &update_processing_average,
            nb::sig("def _update_processing_average(self, processing_time_ns: int, "
                    "alpha: float = 0.15) -> None"),
            nb::arg("self"), nb::arg("processing_time_ns"), nb::arg("alpha") = 0.15,
            "Mix one processing-time sample into the moving average.\n\n"
            "Args:\n"
            "    processing_time_ns: Processing time in nanoseconds\n"
            "    alpha: Weight of the new sample");
    cls.def("_high_precision_sleep", &high_precision_sleep,
            nb::sig("def _high_precision_sleep(self, sleep_ns: int) -> None"), nb::arg("self"),
            nb::arg("sleep_ns"),
            "Wait `sleep_ns` nanoseconds: thread sleep for all but the last 0.5 ms of "
            "waits above 2 ms, then a busy-wait.\n\n"
            "Args:\n"
            "    sleep_ns: Duration in nanoseconds");
    cls.def("get_actual_rate", &limiter_actual_rate, nb::sig("def get_actual_rate(self) -> float"),
            nb::arg("self"),
            "Achieved rate over the recent intervals, robust against outliers.\n\n"
            "Returns:\n"
            "    Rate in Hz, the inverse of the mean interval within the interquartile "
            "range; 0.0 with fewer than 3 intervals");
    cls.def("get_average_rate", &limiter_average_rate,
            nb::sig("def get_average_rate(self) -> float"), nb::arg("self"),
            "Average rate since the start of the run.\n\n"
            "Returns:\n"
            "    Rate in Hz; 0.0 with fewer than 2 iterations");
    cls.def("reset", &limiter_reset, nb::sig("def reset(self) -> None"), nb::arg("self"),
            "Start a new run: the grid restarts now and the statistics are cleared.");
    cls.def("get_stats", &limiter_stats, nb::sig("def get_stats(self) -> _RateStats"),
            nb::arg("self"),
            "Statistics of the run.\n\n"
            "Returns:\n"
            "    Dictionary with actual_rate, average_rate, target_rate, missed_deadlines, "
            "iterations, adaptive and, once learned in adaptive mode, avg_processing_ms");
    cls.def("acquire", &limiter_acquire,
            nb::sig("def acquire(self, blocking: bool = True, "
                    "timeout: SupportsFloat | None = None) -> bool"),
            nb::arg("self"), nb::arg("blocking") = true, nb::arg("timeout") = nb::none(),
            "Permit-style pacing.\n\n"
            "Args:\n"
            "    blocking: Wait for the next deadline (as sleep) instead of only testing it\n"
            "    timeout: Accepted and ignored\n\n"
            "Returns:\n"
            "    True when permitted; False when a non-blocking call finds the deadline "
            "still ahead");
    cls.def(
        "try_acquire",
        [](nb::handle self) { return get(self, names.acquire)(nb::arg("blocking") = false); },
        nb::sig("def try_acquire(self) -> bool"), nb::arg("self"),
        "Non-blocking acquire.\n\n"
        "Returns:\n"
        "    True when the deadline has come (the grid then restarts now), else False");
    cls.def(
        "release", [](nb::handle self) { call_method(self, names.done); },
        nb::sig("def release(self) -> None"), nb::arg("self"),
        "End of the permitted work: same as done.");
    return cls.build();
}

nb::object build_adaptive_class(nb::module_ &m, nb::handle base) {
    rt::ClassBuilder cls(m, "AdaptiveRateLimiter", "Alias for RateLimiter with adaptive=True.");
    cls.def("__init__", &adaptive_init,
            nb::sig("def __init__(self, rate_hz: SupportsFloat, window_size: int = 50) -> None"),
            nb::arg("self"), nb::arg("rate_hz").none(), nb::arg("window_size") = 50,
            "Initialize an adaptive rate limiter.\n\n"
            "Args:\n"
            "    rate_hz: Target rate in Hz\n"
            "    window_size: Number of recent intervals kept for the achieved rate\n\n"
            "Raises:\n"
            "    TypeError: The rate is not a real number (text, None)\n"
            "    ValueError: The rate is outside the accepted range");
    return cls.build(nb::make_tuple(base));
}

}  // namespace

TESSMIR_MODULE(utils_rate_limiter, "tessmir.utils.rate_limiter", false) {
    m.attr("__doc__") = "High-precision rate limiter utility for accurate timing control.";
    rate_limiter_globals.bind(m);
    init_names();

    nb::module_ time_mod = nb::module_::import_("time");
    nb::module_ threading = nb::module_::import_("threading");
    remember_native_time(time_mod, threading);

    m.attr("time") = time_mod;
    m.attr("median") = nb::module_::import_("statistics").attr("median");
    m.attr("threading") = threading;
    nb::module_ typing = nb::module_::import_("typing");
    for (const char *name : {"Dict", "Optional", "Callable", "Any"})
        m.attr(name) = typing.attr(name);
    m.attr("logger") = nb::module_::import_("loguru").attr("logger");
    m.attr("np") = rt::numpy();
    rate_limiter_log.bind(m);

    nb::object limiter = build_limiter_class(m);
    m.attr("RateLimiter") = limiter;
    m.attr("AdaptiveRateLimiter") = build_adaptive_class(m, limiter);
    m.attr("PeriodicExecutor") = build_executor_class(m);
}

}  // namespace tessmir::utils
