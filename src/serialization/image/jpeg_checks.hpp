// Checks of JPEG files received from the network, before any decoder is
// given one: the decoding limits, what the file's size can carry, and whether
// its structure and its entropy-coded data are whole. None of these touches
// Python: they run with the GIL released.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessmir::serialization::jpeg {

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

}  // namespace tessmir::serialization::jpeg
