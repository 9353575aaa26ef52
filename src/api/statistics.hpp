// Counting an object's events (publications, requests, calls) into its
// visible statistics fields, under its visible lock.
#pragma once

#include "api/clocks.hpp"
#include "api/shutdown_gate.hpp"
#include "runtime/attrs.hpp"
#include "runtime/lock.hpp"

namespace tessmir::api {

// One more event (a publication, a request, a call) in an object's
// statistics: under its lock, `count` goes up by one and `time_ns` takes the
// wall clock. The fields are read directly (see rt::Fields), afresh when
// taking the lock let other threads run. The count the field held before is
// released after the lock, where its destructor may run.
//
// With a shutdown gate, an event that comes once shutdown has begun is not
// counted (false), and where counting runs no code of the object's own (its
// fields are read directly and the count is an int) the writes are a pass
// through the gate (see HandlerPass), which shutdown waits for: the time they
// replace is then released after the lock too, so that no destructor runs
// inside one. Code of the object's own may wait for shutdown's caller, so it
// runs in no pass.
inline bool count_event(rt::FieldLayout &layout, nb::handle self, nb::handle lock, nb::handle count,
                        nb::handle time_ns, ShutdownGate *gate = nullptr) {
    rt::Fields fields(layout, self);
    nb::object previous_count, previous_time;
    HandlerLock locked(layout, self, fields, lock, gate);
    if (!locked)
        return false;
    previous_count = fields.get(count);
    nb::object next = rt::checked(PyNumber_Add(previous_count.ptr(), rt::one()));
    nb::object now = wall_clock_ns();
    const bool in_a_pass = gate && fields.direct() && PyLong_CheckExact(previous_count.ptr());
    if (in_a_pass)
        previous_time = fields.find(time_ns);
    HandlerPass pass(in_a_pass ? gate : nullptr);
    if (!pass)
        return false;
    fields.set(count, next);
    fields.set(time_ns, now);
    return true;
}

}  // namespace tessmir::api
