// Calls into Zenoh from the communication objects, each through the exit
// gate (see runtime/zenoh_gate.hpp).
#pragma once

#include "runtime/attrs.hpp"
#include "runtime/errors.hpp"
#include "runtime/refs.hpp"
#include "runtime/zenoh_gate.hpp"

namespace tessmir::api {

// The error text Zenoh gives a put on an undeclared publisher: a put
// refused at exit fails as a put after shutdown does.
inline constexpr const char *kUndeclaredPublisher = "Undeclared publisher";

// operation(), a call into Zenoh, once the exit gate admits it; a refused one
// raises Zenoh's error `refusal`.
template <typename Operation>
inline decltype(auto) zenoh_call(Operation &&operation, const char *refusal = rt::kSessionClosed) {
    rt::ZenohCall admitted;
    if (!admitted)
        rt::refuse_zenoh_call(refusal);
    return std::forward<Operation>(operation)();
}

// declare(), the declaration of a subscriber or queryable with a callback,
// through the exit gate. Declared from a daemon thread, the entity gets a
// daemon callback thread, which is kept for the clean-up at exit to wait for
// (see rt::keep_callback_thread): the threads started meanwhile that Zenoh's
// binding started for its callbacks (named after its closures), also when
// the declaration fails (it may fail after the thread started, as the
// session closes). The admission lasts until they are kept, so that the
// clean-up sees them.
template <typename Declare>
inline nb::object declare_with_callback(Declare &&declare) {
    static nb::handle current_thread = rt::cached_attr("threading", "current_thread");
    static nb::handle enumerate = rt::cached_attr("threading", "enumerate");
    static nb::handle daemon = rt::intern("daemon");
    static nb::handle name = rt::intern("name");
    rt::ZenohCall admitted;
    if (!admitted)
        rt::refuse_zenoh_call(rt::kSessionClosed);
    if (!rt::truthy(rt::get(rt::call(current_thread), daemon)))
        return std::forward<Declare>(declare)();
    nb::set before(rt::call(enumerate));
    auto keep_new_callback_threads = [&] {
        for (nb::handle thread : rt::call(enumerate)) {
            if (before.contains(thread) || !rt::truthy(rt::get(thread, daemon)))
                continue;
            nb::object thread_name = rt::get(thread, name);
            if (nb::borrow<nb::str>(thread_name).attr("endswith")("(pyo3-closure)").is(Py_True))
                rt::keep_callback_thread(thread);
        }
    };
    nb::object declared;
    try {
        declared = std::forward<Declare>(declare)();
    } catch (nb::python_error &) {
        keep_new_callback_threads();
        throw;
    }
    keep_new_callback_threads();
    return declared;
}

// undeclare(), when the Zenoh entity (the attribute `entity`) was declared,
// through the exit gate. An undeclaration refused at exit is skipped: closing
// the session there undeclares the entity. The entity is then kept for the
// rest of the process, since dropping a declared Zenoh entity undeclares it
// inside Zenoh, where this thread may meet finalization.
template <typename Undeclare>
inline void undeclare_entity(nb::handle self, nb::handle entity, Undeclare &&undeclare) {
    if (!rt::has(self, entity))
        return;
    rt::ZenohCall admitted;
    if (admitted)
        undeclare();
    else
        rt::keep_for_process(rt::get(self, entity));
}

}  // namespace tessmir::api
