// zlib streaming: deflating into memory sized beforehand, and inflating in
// steps, with the errors zlib.compress and zlib.decompress raise. Both work
// on raw memory and in pieces of at most UINT_MAX bytes, so that sizes past
// 4 GiB stream through zlib's 32-bit counters.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/nb.hpp"

namespace tessmir::serialization {

// zlib.error.
nb::handle zlib_error();

// `level` when zlib.compress takes it (-1 to 9), else zlib.error.
int checked_zlib_level(int level);

// The most bytes deflate_into writes for `n` bytes at `level`.
size_t deflate_bound(size_t n, int level);

// zlib.compress(src[0, n), level) written to dst[0, capacity), where
// capacity is at least deflate_bound(n, level); returns the length of the
// stream. Raises what zlib.compress raises. With `release_gil` the GIL is
// released while zlib runs. Requires the GIL.
size_t deflate_into(const char *src, size_t n, int level, char *dst, size_t capacity,
                    bool release_gil);

// A zlib stream inflated in steps, as zlib.decompress inflates it: into an
// output buffer the caller grows up to the size the header promises, then,
// past that size, into a scratch buffer that only counts. Neither the size
// nor the soundness of a stream that inflates past its promise costs memory;
// the output buffer grows with what the stream really yields, so a header
// promising gigabytes over a few bytes allocates nothing of the sort.
class Inflater {
public:
    Inflater(const uint8_t *src, size_t n);
    ~Inflater();
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Inflates into out[0, room), or only counts when `out` is null, until the
    // output is full, the stream ends or fails, or the input runs out. Needs
    // no GIL.
    void run(char *out, size_t room);

    // Runs to the end of the stream, counting only, with the GIL released.
    // Requires the GIL.
    void drain();

    bool ended() const { return ended_; }
    bool failed() const { return !ended_ && (!ready_ || (err_ != Z_OK && err_ != Z_BUF_ERROR)); }
    uint64_t produced() const { return produced_; }

    // The text of the zlib.error zlib.decompress raises for this stream, or
    // an empty text when the stream ended soundly. Out of memory raises
    // MemoryError here, as zlib.decompress does.
    std::string error_text() const;

private:
    z_stream zs_{};
    size_t in_left_;
    int err_ = Z_OK;
    bool ready_ = false;
    bool ended_ = false;
    uint64_t produced_ = 0;
};

}  // namespace tessmir::serialization
