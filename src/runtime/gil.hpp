// When native work lets other Python threads run.
#pragma once

#include <cstddef>

#include "runtime/exit_parking.hpp"

namespace tessmir::rt {

// Copies and other native work over more bytes than this release the GIL;
// below it, releasing and taking it back costs more than other threads gain.
inline constexpr std::size_t kReleaseGilAbove = 256 * 1024;

// Runs `work`, native work over `nbytes` bytes that touches no Python object,
// with the GIL released when there is enough of it.
template <typename Work>
void without_gil_above(std::size_t nbytes, Work &&work) {
    if (nbytes > kReleaseGilAbove) {
        GilRelease unlocked;
        work();
    } else {
        work();
    }
}

}  // namespace tessmir::rt
