// Native JPEG work through libjpeg-turbo's TurboJPEG C API. None of these
// functions touches Python: they run with the GIL released.
//
// Large pictures are split into strips that are compressed on several
// threads at once: each MCU row is compressed on its own, and the rows are
// joined into one baseline JPEG with a restart marker after every row. The
// result is an ordinary JPEG (any decoder reads it, and its pixels are those
// of a single-threaded encode at the same settings). Such files, and any
// other baseline JPEG whose restart intervals are whole MCU rows, are
// decoded on several threads the same way in reverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "serialization/image/jpeg_checks.hpp"  // Header, and the checks of received files

namespace tessmir::serialization::jpeg {

enum class Pixels { Gray, BGR, RGB, BGRA };

// Compresses `height` rows of `width` pixels (rows `stride` bytes apart) at
// `quality`. Colour is stored with 4:2:0 chroma subsampling, gray as one
// component. Returns false with `error` set when TurboJPEG refuses.
bool encode(const std::uint8_t *pixels, int width, int height, std::size_t stride, Pixels format,
            int quality, std::vector<std::uint8_t> &out, std::string &error);

// Reads the header. False with `error` when it is no JPEG TurboJPEG can read.
bool read_header(const std::uint8_t *data, std::size_t size, Header &header, std::string &error);

// Decompresses into `out` (height rows of width * channels bytes, tightly
// packed), `format` being Gray for a one-component file and BGR or RGB
// otherwise. False with `error` on failure; a warning (entropy data cut short
// or corrupt, which the decoder would otherwise fill in) is a failure too.
bool decode(const std::uint8_t *data, std::size_t size, const Header &header, Pixels format,
            std::uint8_t *out, std::string &error);

}  // namespace tessmir::serialization::jpeg
