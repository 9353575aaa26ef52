/*
 * Checks JPEG bytes before they reach a decoder, in four parts. Decoding limits are read once from
 * OpenCV's environment variables. A minimum compressed size is set per pixel. A single segment
 * walk either stops at the frame header (frame_size) or verifies that each scan carries enough
 * entropy data and that EOI follows (complete). An optional trial decode at 1/8 scale uses a
 * TurboJPEG decompressor taken from a shared pool through a Lease.
 */
#include "serialization/image/jpeg_checks.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "serialization/image/jpeg_segments.hpp"
#include "serialization/image/turbojpeg_loader.hpp"

namespace tessmir::serialization::jpeg {

namespace {

// Returns the fallback when the variable is unset, empty, or has characters after the decimal
// digits. For example, "4096" gives 4096, while "4096px" gives the fallback.
std::uint64_t env_limit(const char *name, std::uint64_t fallback) {
    const char *value = std::getenv(name);
    if (!value || !*value)
        return fallback;
    char *end = nullptr;
    unsigned long long parsed = std::strtoull(value, &end, 10);
    return (end && *end == '\0') ? parsed : fallback;
}

}  // namespace

const Limits &limits() {
    // As a function-local static, the environment is read on the first call only; later changes to
    // these variables are not seen. The defaults are 2^20 pixels a side and 2^30 pixels in all.
    static const Limits value{
        env_limit("OPENCV_IO_MAX_IMAGE_WIDTH", 1ull << 20),
        env_limit("OPENCV_IO_MAX_IMAGE_HEIGHT", 1ull << 20),
        env_limit("OPENCV_IO_MAX_IMAGE_PIXELS", 1ull << 30),
    };
    return value;
}

bool within_limits(const Header &header) {
    const Limits &l = limits();
    // The values are widened to 64 bits before multiplying, so 2^20 × 2^20 = 2^40 cannot overflow.
    // A negative int converts to a huge value and fails the limits.
    auto w = static_cast<std::uint64_t>(header.width),
         h = static_cast<std::uint64_t>(header.height);
    return w <= l.max_width && h <= l.max_height && w * h <= l.max_pixels;
}

bool within_compressed_size(const Header &header, std::size_t size) {
    // Take 8000 × 8000 = 64,000,000 pixels, which is above the floor of 16,777,216. 64,000,000 /
    // 1024 = 62,500, so the file must be longer than 62,500 bytes. A 4000 × 4000 picture
    // (16,000,000 pixels) passes at any size.
    auto pixels =
        static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
    return pixels <= kPixelFloor || pixels / kPixelsPerByte < static_cast<std::uint64_t>(size);
}

namespace {

// Walks the file's segments. With `frame_only`, stops at the frame header;
// otherwise true only when the file is whole (see complete()).
bool walk(const std::uint8_t *d, std::size_t n, Frame &f, bool frame_only) {
    SegmentReader reader(d, n);
    if (!reader.start())
        return false;
    // found refuses a second frame header and lets scans be checked against the frame's
    // components. scanned makes an EOI reached before any scan a failure.
    bool found = false, scanned = false;
    for (Segment s; reader.next(s);) {
        if (s.marker == Marker::EOI)
            return scanned;
        // Markers without a length carry no body to check.
        if (stands_alone(s.marker))
            continue;
        const std::uint8_t *seg = s.body;
        const std::size_t seg_len = s.size;
        if (is_frame(s.marker)) {
            if (found || !read_frame(s, f))
                return false;
            found = true;
            if (frame_only)
                return true;
        } else if (s.marker == Marker::SOS) {
            // A scan before any frame header fails. In frame_only mode, reaching a scan means no
            // frame header came first.
            if (!found || frame_only || seg_len < 1)
                return false;
            const std::size_t count = seg[0];
            // A scan names one to four components and must hold their selector pairs plus three
            // more bytes (spectral start, spectral end, approximation). Three components therefore
            // need 1 + 6 + 3 = 10 bytes.
            if (count < 1 || count > 4 || seg_len < 1 + 2 * count + 3)
                return false;
            // The smallest block count among the scan's components sets the floor, so the check
            // never demands more data than the least of them needs.
            std::uint64_t blocks = UINT64_MAX;
            for (std::size_t i = 0; i < count; ++i) {
                auto it =
                    std::find_if(f.components.begin(), f.components.end(),
                                 [&](const Frame::Component &c) { return c.id == seg[1 + 2 * i]; });
                if (it == f.components.end())
                    return false;
                blocks = std::min(blocks, f.blocks(*it));
            }
            const int spectral_start = seg[1 + 2 * count];
            // Huffman codes are at least a bit long: a sequential scan codes
            // a DC difference and an end of block (or 63 coefficients) per
            // block, a progressive scan of DC values one bit at least.
            // Arithmetic coding and the lossless process have no such floor.
            unsigned bits = 0;
            if (!is_arithmetic(f.marker) && !is_lossless(f.marker))
                bits = !is_progressive(f.marker) ? 2 : spectral_start == 0 ? 1 : 0;
            const std::size_t start = reader.position();
            if (!reader.skip_scan_data())
                return false;
            // For example, 10,000 blocks at 2 bits each need at least 2,500 bytes between the scan
            // header and the next marker.
            if (static_cast<std::uint64_t>(reader.position() - start) * 8 < blocks * bits)
                return false;
            scanned = true;
        }
    }
    // Running out of segments without reaching EOI means the file is cut short.
    return false;
}

}  // namespace

bool frame_size(const std::uint8_t *data, std::size_t size, Header &header) {
    Frame f;
    if (!walk(data, size, f, true))
        return false;
    header.width = f.width;
    header.height = f.height;
    return true;
}

bool complete(const std::uint8_t *data, std::size_t size) {
    Frame f;
    return walk(data, size, f, false);
}

#ifndef TESSMIR_HAVE_TURBOJPEG

// Without TurboJPEG built in, this check always passes and the structural checks decide alone.
bool decodes_cleanly(const std::uint8_t *, std::size_t) { return true; }

#else

bool decodes_cleanly(const std::uint8_t *data, std::size_t size) {
    // If the library did not load, or the pool gives no handle, the file passes this check.
    if (!tj().loaded)
        return true;
    Lease lease(decompressors());
    if (!lease.get())
        return true;  // nothing to ask
    int w = 0, h = 0, samp = 0, colorspace = 0;
    if (tj().tjDecompressHeader3(lease.get(), data, static_cast<unsigned long>(size), &w, &h, &samp,
                                 &colorspace) != 0) {
        lease.discard();
        return false;
    }
    const tjscalingfactor eighth{1, 8};
    // TJSCALED rounds up, so 1000 × 750 decodes as 125 × 94.
    const int sw = TJSCALED(w, eighth), sh = TJSCALED(h, eighth);
    // CMYK and YCCK files are decoded as CMYK at 4 bytes a pixel; all others are decoded to one
    // gray byte a pixel. Only completeness matters here, not the colours.
    const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
    try {
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(sw) * sh * (cmyk ? 4 : 1));
        // With a pitch of 0, rows are packed at sw pixels. TJFLAG_STOPONWARNING turns a warning
        // about damaged entropy data into a nonzero return.
        if (tj().tjDecompress2(lease.get(), data, static_cast<unsigned long>(size), pixels.data(),
                               sw, 0, sh, cmyk ? TJPF_CMYK : TJPF_GRAY,
                               TJFLAG_STOPONWARNING) != 0) {
            lease.discard();
            return false;
        }
    } catch (const std::bad_alloc &) {
        // If the scratch picture cannot be allocated, the file counts as not clean.
        return false;
    }
    return true;
}

#endif  // TESSMIR_HAVE_TURBOJPEG

}  // namespace tessmir::serialization::jpeg
