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

namespace tessmir::serialization::jpeg {

// True when the extension was built with libjpeg-turbo.
bool available();

enum class Pixels { Gray, BGR, RGB, BGRA };

struct Header {
    int width = 0;
    int height = 0;
    bool gray = false;  // one component: decoded as one channel
};

// Decoding limits: the same as OpenCV's (and read from the same environment
// variables), so both engines refuse the same pictures.
struct Limits {
    std::uint64_t max_width, max_height, max_pixels;
};
const Limits &limits();

// Compresses `height` rows of `width` pixels (rows `stride` bytes apart) at
// `quality`. Colour is stored with 4:2:0 chroma subsampling, gray as one
// component. Returns false with `error` set when TurboJPEG refuses.
bool encode(const std::uint8_t *pixels, int width, int height, std::size_t stride, Pixels format,
            int quality, std::vector<std::uint8_t> &out, std::string &error);

// Reads the header. False with `error` when it is no JPEG TurboJPEG can read.
bool read_header(const std::uint8_t *data, std::size_t size, Header &header, std::string &error);

// True when the header's size is within the decoding limits.
bool within_limits(const Header &header);

// True when a file of `size` bytes can carry the header's pixel count.
// Huffman-coded JPEG spends at least one bit on every 8 x 8 block of its
// largest component (at most 512 pixels a byte), yet a few hundred bytes may
// claim tens of thousands of pixels a side: the decoder would size, and fill,
// gigabytes for them. Pictures up to kPixelFloor pixels pass whatever their
// size; above it, a file must hold one byte per kPixelsPerByte pixels, twice
// what any Huffman-coded JPEG needs.
constexpr std::uint64_t kPixelFloor = std::uint64_t{1} << 24;
constexpr std::uint64_t kPixelsPerByte = 1024;
bool within_compressed_size(const Header &header, std::size_t size);

// The frame's size read from the file's markers (no TurboJPEG needed);
// false when no frame header comes before the first scan. `gray` is left
// false.
bool frame_size(const std::uint8_t *data, std::size_t size, Header &header);

// True when the file's structure is whole: well-formed segments, every scan
// followed by at least the entropy-coded data its blocks need, and the end
// of image after the last scan. A file cut short, or whose scans are all but
// empty, is not: a decoder would make up the missing pixels.
bool complete(const std::uint8_t *data, std::size_t size);

// True when TurboJPEG reads all of the file's entropy-coded data without a
// warning (decoding it at 1/8 scale, which costs little); also true when
// TurboJPEG is not available to ask.
bool decodes_cleanly(const std::uint8_t *data, std::size_t size);

// Decompresses into `out` (height rows of width * channels bytes, tightly
// packed), `format` being Gray for a one-component file and BGR or RGB
// otherwise. False with `error` on failure; a warning (entropy data cut short
// or corrupt, which the decoder would otherwise fill in) is a failure too.
bool decode(const std::uint8_t *data, std::size_t size, const Header &header, Pixels format,
            std::uint8_t *out, std::string &error);

}  // namespace tessmir::serialization::jpeg
