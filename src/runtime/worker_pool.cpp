#include "runtime/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <latch>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sched.h>

namespace tessmir::rt {

unsigned hardware_threads() {
    static const unsigned n = [] {
        unsigned count = std::thread::hardware_concurrency();
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) == 0)
            count = static_cast<unsigned>(CPU_COUNT(&set));
        return std::max(1u, std::min(kMaxThreads, count));
    }();
    return n;
}

namespace {

class WorkerPool {
public:
    static WorkerPool &instance() {
        static bool registered = [] {
            // a child process starts with no workers: it gets a pool of its own
            pthread_atfork(nullptr, nullptr, [] { current() = new WorkerPool(); });
            return true;
        }();
        (void)registered;
        return *current();
    }

    void run(unsigned tasks, unsigned threads, const std::function<void(unsigned)> &job) {
        if (tasks == 0)
            return;
        const unsigned helpers = std::min(std::max(threads, 1u), tasks) - 1;
        if (helpers == 0) {
            for (unsigned i = 0; i < tasks; ++i)
                job(i);
            return;
        }
        std::latch done(static_cast<std::ptrdiff_t>(helpers));
        Job shared(tasks, job);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            grow(helpers);
            for (unsigned i = 0; i < helpers; ++i)
                queue_.push_back(Task{&shared, &done});
        }
        wake_.notify_all();
        // The helpers point into this frame: whatever happens here, it is
        // left only after they are done.
        shared.take_tasks();
        // Helpers that have not started yet would find nothing left to do.
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (auto it = queue_.begin(); it != queue_.end();) {
                if (it->done == &done) {
                    done.count_down();
                    it = queue_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        done.wait();
        shared.rethrow_failure();
    }

private:
    // One call's tasks, shared by the caller and its helpers.
    class Job {
    public:
        Job(unsigned tasks, const std::function<void(unsigned)> &body)
            : tasks_(tasks), body_(body) {}

        // Runs the next task until none is left. A task that throws ends the
        // job after the tasks under way (the others take no new one); its
        // exception is kept for the caller, since a worker has no one to
        // report to.
        void take_tasks() noexcept {
            try {
                for (unsigned i; (i = next_.fetch_add(1)) < tasks_;)
                    body_(i);
            } catch (...) {
                {
                    std::lock_guard<std::mutex> guard(mutex_);
                    if (!failure_)
                        failure_ = std::current_exception();
                }
                next_.store(tasks_);
            }
        }

        // Called once every thread is done with the job.
        void rethrow_failure() {
            if (failure_)
                std::rethrow_exception(failure_);
        }

    private:
        const unsigned tasks_;
        const std::function<void(unsigned)> &body_;
        std::atomic<unsigned> next_{0};
        std::mutex mutex_;
        std::exception_ptr failure_;
    };

    struct Task {
        Job *job = nullptr;
        std::latch *done = nullptr;
    };

    static WorkerPool *&current() {
        static WorkerPool *pool = new WorkerPool();  // never destroyed
        return pool;
    }

    static void execute(const Task &task) {
        task.job->take_tasks();
        task.done->count_down();
    }

    // Called with the mutex held.
    void grow(unsigned wanted) {
        wanted = std::min(wanted, hardware_threads() - 1);
        while (workers_ < wanted) {
            try {
                std::thread([this] { work(); }).detach();
                ++workers_;
            } catch (const std::exception &) {
                break;  // the caller does the work itself
            }
        }
    }

    void work() {
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                task = queue_.front();
                queue_.pop_front();
            }
            execute(task);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    unsigned workers_ = 0;
};

}  // namespace

void run_parallel(unsigned tasks, unsigned threads, const std::function<void(unsigned)> &job) {
    WorkerPool::instance().run(tasks, threads, job);
}

}  // namespace tessmir::rt
