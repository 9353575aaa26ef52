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
// taking the lock let other threads run. With a shutdown gate, an event that
// comes once shutdown has begun is not counted, and counting is a pass
// through the gate where it runs no code of the object's own (see
// HandlerPass); false when it was not counted. The count the field held
// before is released after the lock, and so is the time where counting is a
// pass (with a gate), so that no destructor runs inside one: shutdown waits
// for passes. Without a gate the time goes under the lock, where the
// library's own int has nothing to run.
inline bool count_event(rt::FieldLayout &layout, nb::handle self, nb::handle lock, nb::handle count,
                        nb::handle time_ns, ShutdownGate *gate = nullptr) {
    rt::Fields fields(layout, self);
    nb::object previous_count, previous_time;
    HandlerLock locked(layout, self, fields, lock, gate);
    if (!locked)
        return false;
    previous_count = fields.get(count);
    if (gate)
        previous_time = fields.find(time_ns);
    nb::object now = wall_clock_ns();
    if (fields.direct() && PyLong_CheckExact(previous_count.ptr())) {
        nb::object next = rt::checked(PyNumber_Add(previous_count.ptr(), nb::int_(1).ptr()));
        HandlerPass pass(gate);
        if (!pass)
            return false;
        fields.set(count, next);
        fields.set(time_ns, now);
        return true;
    }
    // Counted through the object's own code, which may wait for shutdown's
    // caller: no pass for shutdown to wait for.
    fields.increment(count);
    fields.set(time_ns, now);
    return true;
}

}  // namespace tessmir::api
