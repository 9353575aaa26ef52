// The threading.Lock fast path behind PyLockGuard.
#include "runtime/lock.hpp"

#include <semaphore.h>
#include <algorithm>
#include <cstddef>
#include <vector>

#include "runtime/attrs.hpp"
#include "runtime/exit_parking.hpp"
#include "runtime/refs.hpp"
#include "runtime/zenoh_gate.hpp"

namespace tessmir::rt {

namespace {

// How long a handler waits for a lock before it looks at its stop flag again.
constexpr double kWaitSlice = 0.05;

// threading.Lock's type and the C functions of its `acquire` (with
// keywords) and `release` (without arguments); and the threading module's
// lock types (see is_threading_lock).
struct ThreadLockCalls {
    PyTypeObject *type = nullptr;
    PyCFunctionWithKeywords acquire = nullptr;
    PyCFunction release = nullptr;
    nb::handle acquire_name, release_name, no_args, one_slice;
    bool direct = false;  // the lock's state may be used as LockState below
    std::vector<PyTypeObject *> threading_types;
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
    PyObject_HEAD PyThread_type_lock lock;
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
    PyObject *found = nullptr;
    if (PyDict_GetItemStringRef(dict.ptr(), name, &found) < 0)
        throw nb::python_error();
    nb::object descr = nb::steal(found);
    if (!descr.is_valid() || !PyObject_TypeCheck(descr.ptr(), &PyMethodDescr_Type))
        return nullptr;
    return reinterpret_cast<PyMethodDescrObject *>(descr.ptr())->d_method;
}

bool lock_state_usable(const ThreadLockCalls &calls);

const ThreadLockCalls &thread_lock_calls() {
    static const ThreadLockCalls calls = [] {
        ThreadLockCalls c;
        c.acquire_name = keep_for_process(nb::steal(PyUnicode_InternFromString("acquire")));
        c.release_name = keep_for_process(nb::steal(PyUnicode_InternFromString("release")));
        c.no_args = keep_for_process(nb::steal(PyTuple_New(0)));
        c.one_slice = keep_for_process(nb::make_tuple(true, kWaitSlice));
        nb::module_ threading = nb::module_::import_("threading");
        for (nb::handle kind :
             {nb::handle(threading.attr("Lock")().type()),
              nb::handle(threading.attr("RLock")().type()), nb::handle(threading.attr("Semaphore")),
              nb::handle(threading.attr("BoundedSemaphore"))})
            c.threading_types.push_back(
                reinterpret_cast<PyTypeObject *>(keep_for_process(nb::borrow(kind)).ptr()));
        nb::object type = nb::borrow(threading.attr("Lock")().type());
        PyTypeObject *t = reinterpret_cast<PyTypeObject *>(type.ptr());
        PyMethodDef *acquire = method_def(t, "acquire");
        PyMethodDef *release = method_def(t, "release");
        if (acquire && release && acquire->ml_flags == (METH_VARARGS | METH_KEYWORDS) &&
            release->ml_flags == METH_NOARGS) {
            c.type = t;
            c.acquire = reinterpret_cast<PyCFunctionWithKeywords>(
                reinterpret_cast<void (*)(void)>(acquire->ml_meth));
            c.release = release->ml_meth;
            keep_for_process(type);
            c.direct = lock_state_usable(c);
        }
        return c;
    }();
    return calls;
}

// Whether threading.Lock objects of `calls.type` are laid out as LockState:
// the sizes match, and a lock taken and given back by its own methods shows
// it in the flag and in the native lock.
bool lock_state_usable(const ThreadLockCalls &calls) {
    nb::object info = nb::module_::import_("sys").attr("thread_info");
    if (!PyTuple_Check(info.ptr()) || PyTuple_GET_SIZE(info.ptr()) < 2 ||
        !compare(nb::str("semaphore"), PyTuple_GET_ITEM(info.ptr(), 1), Py_EQ))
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

// How a lock was taken: not at all (tried only, or given up), at once
// through its native state, or by its methods, which may have let other
// threads run.
enum class Taken { no, at_once, by_methods };

// Whether a wait for a lock that may be given up (`stop` is set) should end
// without it.
bool give_up(const std::atomic<bool> *stop) { return stop && (stop->load() || exiting()); }

// acquire(True, kWaitSlice) of a lock of the threading module: true when
// taken.
bool acquire_one_slice(PyObject *lock, const ThreadLockCalls &calls) {
    nb::object acquire;
    if (Py_TYPE(lock) != calls.type)
        acquire = checked(PyObject_GetAttr(lock, calls.acquire_name.ptr()));
    nb::object taken = checked(park_if_unwound([&] {
        if (Py_TYPE(lock) == calls.type)
            return calls.acquire(lock, calls.one_slice.ptr(), nullptr);
        return PyObject_Call(acquire.ptr(), calls.one_slice.ptr(), nullptr);
    }));
    const int truth = PyObject_IsTrue(taken.ptr());
    if (truth < 0)
        throw nb::python_error();
    return truth == 1;
}

// Takes `lock`, waiting for it, unless giving up (see give_up) first. A lock
// of the threading module is then waited for in slices, between which
// `stop` is looked at; any other object is taken as the library has always
// taken it, by acquire() in one piece, whatever that returns (a with
// statement reads nothing either). A contended acquire waits without the
// GIL, so a daemon thread may be unwound inside it at exit: it parks there.
Taken acquire_lock(PyObject *lock, const std::atomic<bool> *stop) {
    const ThreadLockCalls &calls = thread_lock_calls();
    if (calls.direct && Py_TYPE(lock) == calls.type && sem_trywait(semaphore_of(lock)) == 0) {
        state_of(lock)->locked = 1;
        return Taken::at_once;
    }
    if (stop && is_threading_lock(lock)) {
        while (!give_up(stop))
            if (acquire_one_slice(lock, calls))
                return Taken::by_methods;
        return Taken::no;
    }
    if (give_up(stop))
        return Taken::no;
    checked(park_if_unwound([&] {
        if (Py_TYPE(lock) == calls.type)
            return calls.acquire(lock, calls.no_args.ptr(), nullptr);
        return PyObject_CallMethodNoArgs(lock, calls.acquire_name.ptr());
    }));
    return Taken::by_methods;
}

void release_lock(PyObject *lock) {
    const ThreadLockCalls &calls = thread_lock_calls();
    if (calls.direct && Py_TYPE(lock) == calls.type && state_of(lock)->locked) {
        state_of(lock)->locked = 0;
        sem_post(semaphore_of(lock));
        return;
    }
    if (Py_TYPE(lock) == calls.type)
        checked(calls.release(lock, nullptr));
    else
        checked(PyObject_CallMethodNoArgs(lock, calls.release_name.ptr()));
}

// Releasing in a destructor: a daemon thread unwound at exit holds no GIL
// there (see exit_parking.hpp), and an error can only be reported.
void release_in_destructor(const nb::object &lock) noexcept {
    if (must_park())
        park_forever();
    try {
        release_lock(lock.ptr());
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("releasing a tessmir lock");
    }
}

}  // namespace

bool is_threading_lock(nb::handle lock) {
    const ThreadLockCalls &calls = thread_lock_calls();
    PyTypeObject *type = Py_TYPE(lock.ptr());
    if (std::find(calls.threading_types.begin(), calls.threading_types.end(), type) ==
        calls.threading_types.end())
        return false;
    if (type->tp_dictoffset == 0 && !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT))
        return true;
    // A semaphore is an instance of a Python class: one whose acquire or
    // release was replaced on the instance is what the replacement makes it.
    nb::object dict = nb::steal(PyObject_GenericGetDict(lock.ptr(), nullptr));
    if (!dict.is_valid()) {
        PyErr_Clear();
        return false;
    }
    for (nb::handle name : {calls.acquire_name, calls.release_name}) {
        const int found = PyDict_Contains(dict.ptr(), name.ptr());
        if (found != 0) {
            if (found < 0)
                PyErr_Clear();
            return false;
        }
    }
    return true;
}

void PyLockGuard::acquire(const std::atomic<bool> *stop) {
    const Taken taken = acquire_lock(lock_.ptr(), stop);
    held_ = taken != Taken::no;
    waited_ = taken != Taken::at_once;
}

void PyLockGuard::release() noexcept { release_in_destructor(lock_); }

nb::object new_py_lock() {
    static nb::handle lock_type = keep_for_process(nb::module_::import_("threading").attr("Lock"));
    return lock_type();
}

}  // namespace tessmir::rt
