#include "utils/precise_wait.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "runtime/attrs.hpp"

namespace tessmir::utils {

namespace {

using rt::call;
using rt::get;

// The interpreter's own clock and sleep, to tell them from substitutes.
nb::handle native_perf_counter_ns;
nb::handle native_perf_counter;
nb::handle native_sleep;
unsigned long main_thread_ident = 0;

// The names of `time`'s clock and sleep, interned.
struct Names {
    nb::handle perf_counter_ns, perf_counter, sleep;
};
Names names;

int64_t native_now_ns() {
    PyTime_t t = 0;
    (void)PyTime_PerfCounterRaw(&t);  // the counter behind time.perf_counter_ns
    return t;
}

double native_now_sec() { return static_cast<double>(native_now_ns()) / 1e9; }

constexpr int64_t kSpinOnlyNs = 2'000'000;  // waits up to this long only spin
constexpr int64_t kSpinTailNs = 500'000;    // the thread sleep stops this short
constexpr double kSpinGuardSec = 0.1;       // the spin never outlasts this

bool on_main_thread() { return PyThread_get_thread_ident() == main_thread_ident; }

// Sleeps (GIL released by the caller) until `deadline_ns` of the monotonic
// clock; true when a signal cut the sleep short.
bool sleep_until(int64_t deadline_ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000);
    return clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The wait runs without the GIL from start to end: taking it back between the
// thread sleep and the spin would let a busy Python thread hold the waiter up
// for a whole switch interval. It is taken back early only to run signal
// handlers: when a signal interrupts the sleep and, on the main thread, after
// every 50 ms of a long sleep (a signal delivered to another thread does not
// interrupt this one).
class NativeWait {
public:
    explicit NativeWait(int64_t sleep_ns) {
        int64_t start = native_now_ns();
        target_ = from(start, sleep_ns);
        sleep_end_ = sleep_ns > kSpinOnlyNs ? from(start, sleep_ns - kSpinTailNs) : start;
        sliced_ = on_main_thread();
    }

    void run() {
        for (;;) {
            bool finished;
            {
                rt::GilRelease unlocked;
                finished = step();
            }
            rt::check_signals();  // a Ctrl-C during the wait ends the call here
            if (finished)
                return;
        }
    }

private:
    static constexpr int64_t kSlice = 50'000'000, kSliceMargin = 60'000'000;

    static int64_t from(int64_t start, int64_t ns) {
        return static_cast<int64_t>(std::min<i128>(i128(start) + ns, kInt64Max));
    }

    // Sleeps, then spins; false when signal handlers must run first.
    bool step() {
        for (int64_t now = native_now_ns(); now < sleep_end_; now = native_now_ns()) {
            bool slice = sliced_ && sleep_end_ - now > kSliceMargin;
            if (sleep_until(slice ? now + kSlice : sleep_end_) || slice)
                return false;
        }
        double guard_end = native_now_sec() + kSpinGuardSec;
        while (native_now_ns() < target_) {
            if (native_now_sec() > guard_end)
                break;
            cpu_relax();
        }
        return true;
    }

    int64_t target_, sleep_end_;
    bool sliced_;
};

// The same wait through substituted clock or sleep functions.
void substituted_wait(nb::handle time_mod, nb::handle sleep_ns) {
    nb::object clock = get(time_mod, names.perf_counter_ns);
    nb::object clock_sec = get(time_mod, names.perf_counter);
    nb::object target = call(clock) + nb::borrow(sleep_ns);
    if (rt::compare(sleep_ns, nb::int_(kSpinOnlyNs), Py_GT))
        get(time_mod,
            names.sleep)((nb::borrow(sleep_ns) - nb::int_(kSpinTailNs)) / nb::float_(1e9));
    nb::object guard_end = call(clock_sec) + nb::float_(kSpinGuardSec);
    while (call(clock) < target) {
        if (rt::compare(call(clock_sec), guard_end, Py_GT))
            break;
        rt::check_signals();
        rt::GilRelease let_others_run;
    }
}

}  // namespace

// A table entry left out fails the build: its handle would be null.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
void remember_native_time(nb::handle time_mod, nb::handle threading) {
    names = Names{.perf_counter_ns = rt::intern("perf_counter_ns"),
                  .perf_counter = rt::intern("perf_counter"),
                  .sleep = rt::intern("sleep")};
    native_perf_counter_ns = rt::keep_for_process(time_mod.attr("perf_counter_ns"));
    native_perf_counter = rt::keep_for_process(time_mod.attr("perf_counter"));
    native_sleep = rt::keep_for_process(time_mod.attr("sleep"));
    main_thread_ident = nb::cast<unsigned long>(threading.attr("main_thread")().attr("ident"));
}
#pragma GCC diagnostic pop

i128 clock_ns_of(nb::handle time_mod) {
    nb::object fn = get(time_mod, names.perf_counter_ns);
    if (fn.is(native_perf_counter_ns))
        return native_now_ns();
    return to_i128(call(fn));
}

void precise_wait(nb::handle time_mod, nb::handle sleep_ns) {
    if (get(time_mod, names.perf_counter_ns).is(native_perf_counter_ns) &&
        get(time_mod, names.perf_counter).is(native_perf_counter) &&
        get(time_mod, names.sleep).is(native_sleep)) {
        NativeWait(static_cast<int64_t>(std::min(to_i128(sleep_ns), kInt64Max))).run();
    } else {
        substituted_wait(time_mod, sleep_ns);
    }
}

}  // namespace tessmir::utils
