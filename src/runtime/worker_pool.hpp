// Native worker threads that share one job's tasks with the calling thread:
// for heavy work split into pieces (the strips of a large picture). The
// workers run no Python code, and the caller need not hold the GIL; it
// should not, since it waits for the workers.
#pragma once

#include <functional>

namespace tessmir::rt {

// The most threads one job runs on, the calling thread included.
constexpr unsigned kMaxThreads = 16;

// The processors this process may run on (its affinity mask, which
// containers and taskset narrow), not all those of the machine; between 1
// and kMaxThreads.
unsigned hardware_threads();

// Runs job(0) .. job(tasks - 1) on the calling thread and up to threads - 1
// workers, each taking the next task as it becomes free, and returns when
// all are done (at once for no tasks; no more than one thread is asked for
// as one). The workers are started on first need and kept for the life
// of the process; the caller takes back any task that no worker has picked
// up yet, so concurrent callers never wait on each other. An exception from
// a task, on the calling thread or on a worker, stops the job after the
// tasks under way and is rethrown to the caller (the first one, when several
// tasks fail).
void run_parallel(unsigned tasks, unsigned threads, const std::function<void(unsigned)> &job);

}  // namespace tessmir::rt
