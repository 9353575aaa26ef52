#include "runtime/threads.hpp"

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore.h>
#include <thread>

#include "runtime/attrs.hpp"
#include "runtime/errors.hpp"
#include "runtime/lock.hpp"
#include "runtime/pyclass.hpp"

namespace tessmir::rt {

namespace {

// threading.Lock's type and the C functions of its `acquire` (with
// keywords) and `release` (without arguments).
struct ThreadLockCalls {
    PyTypeObject *type = nullptr;
    PyCFunctionWithKeywords acquire = nullptr;
    PyCFunction release = nullptr;
    nb::handle acquire_name, release_name, no_args;
    bool direct = false;  // the lock's state may be used as LockState below
};

// The state of a threading.Lock as this interpreter lays it out: the
// native lock (a POSIX semaphore where the interpreter's locks are
// semaphores) and the flag that `release` tests. `acquire` parses its
// arguments and reads the clock even when the lock is free, and `release` is
// a method call: together they cost more than the bookkeeping the locks
// guard. So a lock that is free is taken (and released) here directly, with
// the semaphore operations those methods perform. The layout is used only
// once it has been seen to behave so (see lock_state_usable); a lock that is
// taken is waited for by `acquire`.
struct LockState {
    PyObject_HEAD
    PyThread_type_lock lock;
    PyObject *weakrefs;
    char locked;
};

LockState *state_of(PyObject *lock) { return reinterpret_cast<LockState *>(lock); }
sem_t *semaphore_of(PyObject *lock) { return reinterpret_cast<sem_t *>(state_of(lock)->lock); }

// The semaphore's count, or -1.
int semaphore_count(PyObject *lock) {
    int value = -1;
    return sem_getvalue(semaphore_of(lock), &value) == 0 ? value : -1;
}

// The method table entry of a C method defined by `type` itself. The type's
// dictionary keeps the descriptor (and so the entry) alive.
PyMethodDef *method_def(PyTypeObject *type, const char *name) {
    nb::object dict = nb::steal(PyType_GetDict(type));
    if (!dict.is_valid()) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *descr = PyDict_GetItemString(dict.ptr(), name);  // borrowed
    if (!descr || !PyObject_TypeCheck(descr, &PyMethodDescr_Type))
        return nullptr;
    return reinterpret_cast<PyMethodDescrObject *>(descr)->d_method;
}

bool lock_state_usable(const ThreadLockCalls &calls);

const ThreadLockCalls &thread_lock_calls() {
    static const ThreadLockCalls calls = [] {
        ThreadLockCalls c;
        c.acquire_name = keep(nb::steal(PyUnicode_InternFromString("acquire")));
        c.release_name = keep(nb::steal(PyUnicode_InternFromString("release")));
        c.no_args = keep(nb::steal(PyTuple_New(0)));
        nb::object type = nb::borrow(nb::module_::import_("threading").attr("Lock")().type());
        PyTypeObject *t = reinterpret_cast<PyTypeObject *>(type.ptr());
        PyMethodDef *acquire = method_def(t, "acquire");
        PyMethodDef *release = method_def(t, "release");
        if (acquire && release && acquire->ml_flags == (METH_VARARGS | METH_KEYWORDS) &&
            release->ml_flags == METH_NOARGS) {
            c.type = t;
            c.acquire = reinterpret_cast<PyCFunctionWithKeywords>(
                reinterpret_cast<void (*)(void)>(acquire->ml_meth));
            c.release = release->ml_meth;
            keep(type);
            c.direct = lock_state_usable(c);
        }
        return c;
    }();
    return calls;
}

void finish_call(PyObject *result) {
    if (!result)
        throw nb::python_error();
    Py_DECREF(result);
}

// Whether threading.Lock objects of `calls.type` are laid out as LockState:
// the sizes match, and a lock taken and given back by its own methods shows
// it in the flag and in the native lock.
bool lock_state_usable(const ThreadLockCalls &calls) {
    nb::object info = nb::module_::import_("sys").attr("thread_info");
    if (!PyTuple_Check(info.ptr()) || PyTuple_GET_SIZE(info.ptr()) < 2 ||
        !nb::str("semaphore").equal(nb::borrow(PyTuple_GET_ITEM(info.ptr(), 1))))
        return false;
    PyTypeObject *type = calls.type;
    if (!type || type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(LockState)) ||
        type->tp_weaklistoffset != static_cast<Py_ssize_t>(offsetof(LockState, weakrefs)) ||
        type->tp_itemsize != 0)
        return false;
    nb::object lock = nb::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type)));
    if (!lock.is_valid()) {
        PyErr_Clear();
        return false;
    }
    LockState *state = state_of(lock.ptr());
    if (!state->lock || state->locked != 0 || semaphore_count(lock.ptr()) != 1)
        return false;
    PyObject *r = calls.acquire(lock.ptr(), calls.no_args.ptr(), nullptr);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(r);
    const bool seen_taken = state->locked == 1 && semaphore_count(lock.ptr()) == 0 &&
                            sem_trywait(semaphore_of(lock.ptr())) != 0;
    r = calls.release(lock.ptr(), nullptr);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(r);
    if (!seen_taken || state->locked != 0 || semaphore_count(lock.ptr()) != 1 ||
        sem_trywait(semaphore_of(lock.ptr())) != 0)
        return false;
    const bool seen_free = semaphore_count(lock.ptr()) == 0;
    sem_post(semaphore_of(lock.ptr()));
    return seen_free && semaphore_count(lock.ptr()) == 1;
}

}  // namespace

// A contended acquire waits without the GIL, so a daemon thread may be
// unwound inside it at exit: it parks there.
void PyLockGuard::acquire() {
    const ThreadLockCalls &calls = thread_lock_calls();
    PyObject *lock = lock_.ptr();
    if (calls.direct && Py_TYPE(lock) == calls.type && sem_trywait(semaphore_of(lock)) == 0) {
        state_of(lock)->locked = 1;
        return;
    }
    waited_ = true;
    PyObject *result = park_if_unwound([&] {
        if (Py_TYPE(lock) == calls.type)
            return calls.acquire(lock, calls.no_args.ptr(), nullptr);
        return PyObject_CallMethodNoArgs(lock, calls.acquire_name.ptr());
    });
    finish_call(result);
}

void PyLockGuard::release() {
    const ThreadLockCalls &calls = thread_lock_calls();
    PyObject *lock = lock_.ptr();
    if (calls.direct && Py_TYPE(lock) == calls.type && state_of(lock)->locked) {
        state_of(lock)->locked = 0;
        sem_post(semaphore_of(lock));
        return;
    }
    if (Py_TYPE(lock) == calls.type)
        finish_call(calls.release(lock, nullptr));
    else
        finish_call(PyObject_CallMethodNoArgs(lock, calls.release_name.ptr()));
}

nb::object new_py_lock() {
    static nb::handle lock_type = keep(nb::module_::import_("threading").attr("Lock"));
    return lock_type();
}

// Thread() and start() run Python code, and start() waits for the new thread
// without the GIL: the keyword dictionary, the arguments and the thread are
// held here, outside the calls, so that a thread unwound there at exit parks
// with them still referenced.
nb::object start_thread(nb::handle target, const std::string &name, bool daemon, nb::handle args) {
    static nb::handle thread_type = keep(nb::module_::import_("threading").attr("Thread"));
    static nb::handle start = intern("start");
    nb::dict kwargs;
    kwargs["target"] = target;
    kwargs["name"] = name;
    kwargs["daemon"] = daemon;
    if (args.is_valid())
        kwargs["args"] = args;
    nb::object thread = park_if_unwound([&] { return thread_type(**kwargs); });
    finish_call(park_if_unwound([&] { return PyObject_CallMethodNoArgs(thread.ptr(), start.ptr()); }));
    return thread;
}

void check_signals() {
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

void sleep_interruptible(double seconds) {
    using clock = std::chrono::steady_clock;
    if (!(seconds > 0))
        return;
    seconds = std::min(seconds, 1e9);  // keeps the clock arithmetic in range
    constexpr auto slice = std::chrono::milliseconds(50);
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(seconds));
    for (;;) {
        auto now = clock::now();
        if (now >= deadline)
            return;
        auto step = std::min<clock::duration>(deadline - now, slice);
        {
            GilRelease unlocked;
            std::this_thread::sleep_for(step);
        }
        check_signals();
    }
}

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
        // Only the forced unwind can come out of here. It carries no exception
        // object, so it is caught without binding a reference to one.
        park_forever();  // never rethrown: the thread sleeps until the process ends
    }
}

// ---- the Zenoh gate ----------------------------------------------------------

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

void install_exit_guard() {
    nb::object ident = nb::module_::import_("threading").attr("main_thread")().attr("ident");
    main_thread_ident.store(nb::cast<unsigned long>(ident));
    // A forced unwind is no C++ exception: std::current_exception() gives an
    // empty pointer for it.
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
