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
// released after the lock, where its destructor may run; so is the time, for
// a handler on Zenoh's thread (one with a shutdown gate), where a destructor
// that shuts the object down must not run under its lock. With a gate, an
// event that comes once shutdown has begun is not counted (false).
inline bool count_event(rt::FieldLayout &layout, nb::handle self, nb::handle lock, nb::handle count,
                        nb::handle time_ns, const ShutdownGate *gate = nullptr) {
    rt::Fields fields(layout, self);
    nb::object previous_count, previous_time;
    HandlerLock locked(layout, self, fields, lock, gate);
    if (!locked)
        return false;
    previous_count = fields.get(count);
    if (gate)
        previous_time = fields.find(time_ns);
    fields.set(count, rt::checked(PyNumber_Add(previous_count.ptr(), rt::one())));
    fields.set(time_ns, wall_clock_ns());
    return true;
}

}  // namespace tessmir::api
