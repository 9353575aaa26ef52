// Drives the native worker pool directly, with nothing of Python around it:
// each case prints "ok <name>" or "FAIL <name>: <why>".
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/worker_pool.hpp"

using tessmir::rt::run_parallel;

namespace {

// Counts failed checks; main's exit status is nonzero when any check failed.
int failures = 0;

// The reason text is printed only on failure, after a colon.
void check(const char *name, bool ok, const std::string &why = "") {
    std::printf("%s %s%s%s\n", ok ? "ok" : "FAIL", name, ok ? "" : ": ", ok ? "" : why.c_str());
    failures += ok ? 0 : 1;
}

// Every task of a job runs exactly once.
bool each_once(unsigned tasks, unsigned threads) {
    // Slot i counts how often task i ran; atomics, since tasks may run on different threads at
    // once.
    std::vector<std::atomic<int>> runs(tasks);
    run_parallel(tasks, threads, [&](unsigned i) { runs[i].fetch_add(1); });
    for (auto &r : runs)
        if (r.load() != 1)
            return false;
    return true;
}

}  // namespace

int main() {
    std::atomic<int> calls{0};
    // Zero threads is among the counts tried for an empty job.
    for (unsigned threads : {0u, 1u, 4u, 16u})
        run_parallel(0, threads, [&](unsigned) { calls.fetch_add(1); });
    check("empty job returns without calling", calls.load() == 0);

    check("zero threads asked for runs on the caller", each_once(5, 0));
    check("more threads than tasks", each_once(3, 16));
    check("many tasks", each_once(1000, 8));

    std::atomic<int> ran{0};
    std::string caught;
    try {
        // Tasks 3, 10, 17 … 199 throw, 29 in all; the check below only tests that the caught
        // message starts with "task ", not which one.
        run_parallel(200, 8, [&](unsigned i) {
            ran.fetch_add(1);
            if (i % 7 == 3)
                throw std::runtime_error("task " + std::to_string(i));
        });
    } catch (const std::runtime_error &e) {
        caught = e.what();
    }
    check("a failing task is rethrown to the caller", caught.rfind("task ", 0) == 0, caught);
    // ran counts every task that started, the throwing ones included, so 200 means no task was
    // skipped.
    check("a failing task stops the job early", ran.load() < 200, std::to_string(ran.load()));
    check("the pool serves the next job in full", each_once(500, 8));

    std::atomic<int> bad{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 6; ++c)
        callers.emplace_back([&, c] {
            for (int round = 0; round < 50; ++round) {
                // Job sizes run from 0 to 9, so caller 0 sends an empty job every fifth round.
                if (!each_once(static_cast<unsigned>(c + round % 5), 4))
                    bad.fetch_add(1);
                try {
                    run_parallel(10, 4, [](unsigned i) {
                        if (i == 9)
                            throw std::logic_error("last");
                    });
                    // Reached only if the throw from task 9 was not rethrown to this caller.
                    bad.fetch_add(1);
                } catch (const std::logic_error &) {
                }
            }
        });
    for (auto &t : callers)
        t.join();
    check("concurrent callers, empty and failing jobs among them", bad.load() == 0);
    return failures == 0 ? 0 : 1;
}
