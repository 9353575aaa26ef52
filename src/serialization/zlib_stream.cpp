// zlib streaming: see zlib_stream.hpp.
#include "serialization/zlib_stream.hpp"

#include <algorithm>
#include <climits>
#include <optional>

#include "runtime/runtime.hpp"

namespace tessmir::serialization {

nb::handle zlib_error() {
    // The exception type is looked up once, on the first call, and then reused by every later
    // call.
    static nb::handle type = rt::cached_attr("zlib", "error");
    return type;
}

int checked_zlib_level(int level) {
    // The value -1 selects zlib's default level.
    if (level < -1 || level > 9)
        rt::raise(zlib_error(), "Bad compression level");
    return level;
}

size_t deflate_bound(size_t n, int level) {
    z_stream zs{};
    // When setup fails, the estimate falls back to compressBound plus a 64-byte margin, and
    // deflate_into later reports the setup error itself.
    if (deflateInit(&zs, level) != Z_OK)
        return compressBound(static_cast<uLong>(n)) + 64;
    size_t bound = deflateBound(&zs, static_cast<uLong>(n));
    deflateEnd(&zs);
    return bound;
}

size_t deflate_into(const char *src, size_t n, int level, char *dst, size_t capacity,
                    bool release_gil) {
    z_stream zs{};
    int err = deflateInit(&zs, level);
    // A memory failure is raised as MemoryError, and any other setup failure is reported as a bad
    // level.
    if (err == Z_MEM_ERROR)
        rt::raise(PyExc_MemoryError, "Out of memory while compressing data");
    if (err != Z_OK)
        rt::raise(zlib_error(), "Bad compression level");
    {
        // The GIL is released only around zlib's work, and the optional's destructor takes it back
        // before any error below is raised.
        std::optional<rt::GilRelease> release;
        if (release_gil)
            release.emplace();
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(src));
        zs.next_out = reinterpret_cast<Bytef *>(dst);
        size_t in_left = n, out_left = capacity;
        // avail_in and avail_out are 32-bit, so both sides are fed in pieces of at most UINT_MAX
        // bytes. For 5 GiB of input the first piece uses Z_NO_FLUSH, and the remainder, once it
        // fits, uses Z_FINISH.
        do {
            uInt chunk_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
            uInt chunk_out = static_cast<uInt>(std::min<size_t>(out_left, UINT_MAX));
            zs.avail_in = chunk_in;
            zs.avail_out = chunk_out;
            err = deflate(&zs, in_left == chunk_in ? Z_FINISH : Z_NO_FLUSH);
            // next_in and next_out advance on their own, so only the counts are reduced, by what
            // deflate actually consumed and wrote.
            in_left -= chunk_in - zs.avail_in;
            out_left -= chunk_out - zs.avail_out;
        } while (err == Z_OK || (err == Z_BUF_ERROR && out_left > 0));
        deflateEnd(&zs);
    }
    if (err != Z_STREAM_END)
        rt::raise(zlib_error(), "Error " + std::to_string(err) + " while compressing data");
    return zs.total_out;
}

// A failed init leaves ready_ false, so run does nothing, failed() is true, and the destructor
// skips inflateEnd.
Inflater::Inflater(const uint8_t *src, size_t n) : in_left_(n) {
    zs_.next_in = const_cast<Bytef *>(src);
    err_ = inflateInit(&zs_);
    ready_ = err_ == Z_OK;
}

Inflater::~Inflater() {
    if (ready_)
        inflateEnd(&zs_);
}

void Inflater::run(char *out, size_t room) {
    // Output beyond the caller's buffer lands in this per-thread scratch and is only counted, so
    // inflaters on different threads never share it.
    static thread_local char scratch[64 * 1024];
    if (!ready_ || ended_)
        return;
    for (;;) {
        if (zs_.avail_in == 0 && in_left_ > 0) {
            uInt chunk = static_cast<uInt>(std::min<size_t>(in_left_, UINT_MAX));
            zs_.avail_in = chunk;
            in_left_ -= chunk;
        }
        uInt chunk_out;
        if (out) {
            // A full buffer returns before inflate is called, so the next call goes on with a new
            // buffer.
            if (room == 0)
                return;
            chunk_out = static_cast<uInt>(std::min<size_t>(room, UINT_MAX));
            zs_.next_out = reinterpret_cast<Bytef *>(out);
        } else {
            chunk_out = sizeof scratch;
            zs_.next_out = reinterpret_cast<Bytef *>(scratch);
        }
        zs_.avail_out = chunk_out;
        err_ = inflate(&zs_, in_left_ == 0 ? Z_FINISH : Z_NO_FLUSH);
        size_t made = chunk_out - zs_.avail_out;
        produced_ += made;
        if (out) {
            out += made;
            room -= made;
        }
        if (err_ == Z_STREAM_END) {
            ended_ = true;
            return;
        }
        if (err_ != Z_OK && err_ != Z_BUF_ERROR)
            return;  // the stream is broken
        // When output has room but all input is spent, the stream was cut short. This leaves err_
        // at Z_OK or Z_BUF_ERROR, so ended() and failed() are both false.
        if (zs_.avail_out > 0 && zs_.avail_in == 0 && in_left_ == 0)
            return;  // the input ends before the stream does
    }
}

void Inflater::drain() {
    // The GIL is taken back when `release` goes out of scope, before the caller reads the counts.
    rt::GilRelease release;
    run(nullptr, 0);
}

std::string Inflater::error_text() const {
    if (ended_)
        return {};
    if (err_ == Z_MEM_ERROR)
        rt::raise(PyExc_MemoryError, "Out of memory while decompressing data");
    // zlib's own message is used when present, and otherwise a fixed text for the code. A
    // truncated stream gives "Error -5 while decompressing data: incomplete or truncated stream".
    const char *zmsg = err_ == Z_VERSION_ERROR ? "library version mismatch" : zs_.msg;
    if (!zmsg) {
        switch (err_) {
        case Z_BUF_ERROR: zmsg = "incomplete or truncated stream"; break;
        case Z_STREAM_ERROR: zmsg = "inconsistent stream state"; break;
        case Z_DATA_ERROR: zmsg = "invalid input data"; break;
        default: break;
        }
    }
    std::string text = "Error " + std::to_string(err_) + " while decompressing data";
    if (zmsg)
        text += std::string(": ") + std::string(zmsg).substr(0, 200);
    return text;
}

}  // namespace tessmir::serialization
