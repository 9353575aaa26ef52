/*
 * Encodes and decodes JPEG through TurboJPEG, splitting large pictures across worker threads.
 * Encoding compresses each MCU row as its own small JPEG, cuts out each row's entropy data, and
 * joins them under the first row's header, which is patched to the full height. A DRI segment is
 * added so that restart markers separate the rows. Decoding looks for a baseline file whose
 * restart intervals are whole MCU rows, rebuilds groups of intervals as small JPEGs, and decodes
 * them in parallel into the caller's buffer. Small pictures, unexpected layouts and any strip
 * failure fall back to one TurboJPEG call over the whole picture.
 */
#include "serialization/image/jpeg_engine.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "runtime/worker_pool.hpp"
#include "serialization/image/jpeg_segments.hpp"
#include "serialization/image/turbojpeg_loader.hpp"

namespace tessmir::serialization::jpeg {

#ifndef TESSMIR_HAVE_TURBOJPEG

// In builds without TurboJPEG, each entry point fails with the same message and writes nothing to
// its output.
bool encode(const std::uint8_t *, int, int, std::size_t, Pixels, int, std::vector<std::uint8_t> &,
            std::string &error) {
    error = "TurboJPEG is not available";
    return false;
}

bool read_header(const std::uint8_t *, std::size_t, Header &, std::string &error) {
    error = "TurboJPEG is not available";
    return false;
}

bool decode(const std::uint8_t *, std::size_t, const Header &, Pixels, std::uint8_t *,
            std::string &error) {
    error = "TurboJPEG is not available";
    return false;
}

#else

namespace {

// Below this many pixels a picture is handled in one TurboJPEG call.
constexpr std::uint64_t kStripMinPixels = 64 * 1024;
// Roughly how many pixels make one thread's share worth its start-up.
constexpr std::uint64_t kPixelsPerThread = 48 * 1024;

// Maps a Pixels value to TurboJPEG's pixel format; the final return covers a value outside the
// enumeration.
int pixel_format(Pixels p) {
    switch (p) {
    case Pixels::Gray: return TJPF_GRAY;
    case Pixels::BGR: return TJPF_BGR;
    case Pixels::RGB: return TJPF_RGB;
    case Pixels::BGRA: return TJPF_BGRA;
    }
    return TJPF_BGR;
}

// Bytes per pixel, matching pixel_format: Gray 1, BGRA 4, BGR and RGB 3.
int channels(Pixels p) {
    switch (p) {
    case Pixels::Gray: return 1;
    case Pixels::BGRA: return 4;
    default: return 3;
    }
}

// The result is the smallest of the hardware threads, the work units and pixels / 49,152, but
// never less than 1. For 1920 × 1080 (2,073,600 pixels, hence 42) with 8 hardware threads and 68
// MCU rows, it gives 8.
unsigned thread_count(std::uint64_t pixels, unsigned units) {
    auto by_size = static_cast<unsigned>(std::max<std::uint64_t>(1, pixels / kPixelsPerThread));
    return std::max(1u, std::min({rt::hardware_threads(), units, by_size}));
}

// ---- encoding ---------------------------------------------------------------

// Where the parts of a JPEG that TurboJPEG just wrote lie.
struct Written {
    std::size_t sof_height_at = 0;  // the two bytes of the frame height
    std::size_t sos_at = 0;         // the SOS marker
    std::size_t data_at = 0;        // the entropy-coded data
    std::size_t data_end = 0;       // the EOI marker
};

// Accepts only the plain layout a default TurboJPEG compression produces: one
// baseline frame, one scan, no restart markers of its own.
bool locate(const std::uint8_t *d, std::size_t n, Written &w) {
    // The file must end with EOI. The entropy data is taken to run right up to those last two
    // bytes.
    if (n < 4 || d[n - 2] != kMarkerPrefix || d[n - 1] != byte(Marker::EOI))
        return false;
    SegmentReader reader(d, n);
    if (!reader.start())
        return false;
    bool frame = false;
    // A marker without a length before the scan ends the loop and the call fails.
    for (Segment s; reader.next(s) && !stands_alone(s.marker);) {
        if (s.marker == Marker::SOF0) {
            // Six bytes cover precision, height, width and component count, so the height read at
            // body_at + 1 lies inside the segment.
            if (frame || s.size < 6)
                return false;
            frame = true;
            // The frame body opens with the precision byte, so the height starts one byte later.
            w.sof_height_at = s.body_at + 1;
        } else if (is_frame(s.marker) || s.marker == Marker::DRI) {
            return false;
        } else if (s.marker == Marker::SOS) {
            w.sos_at = s.at;
            w.data_at = reader.position();
            w.data_end = n - 2;
            return frame && w.data_at <= w.data_end;
        }
    }
    return false;
}

// Makes one tjCompress2 call; with flags 0, TurboJPEG allocates the output buffer. The buffer is
// copied into out and freed on every path, including a failed compression.
bool encode_whole(const std::uint8_t *pixels, int width, int height, std::size_t stride, int pf,
                  int samp, int quality, std::vector<std::uint8_t> &out, std::string &error) {
    Lease lease(compressors());
    if (!lease.get()) {
        error = tj_error(nullptr);
        return false;
    }
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    int rc = tj().tjCompress2(lease.get(), pixels, width, static_cast<int>(stride), height, pf,
                              &buffer, &size, samp, quality, 0);
    if (rc != 0) {
        error = tj_error(lease.get());
        lease.discard();
        tj().tjFree(buffer);
        return false;
    }
    try {
        out.assign(buffer, buffer + size);
    } catch (const std::bad_alloc &) {
        tj().tjFree(buffer);
        error = "out of memory";
        return false;
    }
    tj().tjFree(buffer);
    return true;
}

// One worker's result. The header is kept from its first row only, while data holds every row's
// entropy data with restart markers between rows.
struct Strip {
    std::vector<std::uint8_t> header;  // the first row's header, up to the data
    Written layout;
    std::vector<std::uint8_t> data;  // entropy data of the rows, restart markers between
    std::string error;
    bool header_mismatch = false;
};

// Compares the header bytes [0, h) and [h + 2, data_at), skipping the two height bytes. Those
// differ between rows, since the last MCU row may be shorter.
bool same_header(const Strip &a, const std::uint8_t *d, const Written &w) {
    if (w.data_at != a.header.size() || w.sof_height_at != a.layout.sof_height_at)
        return false;
    std::size_t h = w.sof_height_at;
    return std::memcmp(a.header.data(), d, h) == 0 &&
           std::memcmp(a.header.data() + h + 2, d + h + 2, w.data_at - h - 2) == 0;
}

// Compresses MCU rows [first_row, end_row) one at a time as separate pictures at most mcu_h pixels
// tall. All go into one buffer sized by tjBufSize for a single MCU row, with TJFLAG_NOREALLOC so
// TurboJPEG never replaces it. Errors and layout mismatches are recorded in the strip and stop the
// loop.
void encode_rows(const std::uint8_t *pixels, int width, int height, std::size_t stride, int pf,
                 int samp, int quality, int first_row, int end_row, int total_rows, Strip &strip) {
    Lease lease(compressors());
    if (!lease.get()) {
        strip.error = tj_error(nullptr);
        return;
    }
    // For TurboJPEG's sampling tables this is 16 for 4:2:0 and 8 for gray.
    const int mcu_h = tjMCUHeight[samp];
    unsigned long capacity = tj().tjBufSize(width, mcu_h, samp);
    if (capacity == static_cast<unsigned long>(-1)) {
        strip.error = tj_error(nullptr);
        return;
    }
    unsigned char *buffer = tj().tjAlloc(static_cast<int>(capacity));
    if (!buffer) {
        strip.error = "out of memory";
        return;
    }
    try {
        for (int row = first_row; row < end_row; ++row) {
            int y = row * mcu_h;
            // The last MCU row may be shorter: with height 1080 and mcu_h 16, row 67 starts at
            // 1072 and holds 8 pixel rows.
            int rows = std::min(mcu_h, height - y);
            unsigned char *dst = buffer;
            unsigned long size = capacity;
            if (tj().tjCompress2(lease.get(), pixels + static_cast<std::size_t>(y) * stride, width,
                                 static_cast<int>(stride), rows, pf, &dst, &size, samp, quality,
                                 TJFLAG_NOREALLOC) != 0) {
                strip.error = tj_error(lease.get());
                lease.discard();
                break;
            }
            Written w;
            if (!locate(buffer, size, w)) {
                strip.header_mismatch = true;
                break;
            }
            if (row == first_row) {
                strip.header.assign(buffer, buffer + w.data_at);
                strip.layout = w;
            } else if (!same_header(strip, buffer, w)) {
                strip.header_mismatch = true;
                break;
            }
            strip.data.insert(strip.data.end(), buffer + w.data_at, buffer + w.data_end);
            // Each marker is numbered by the row's index in the whole picture, not within the
            // strip, so the strips' data join into one sequence. No marker follows the picture's
            // last row, because EOI comes there.
            if (row + 1 < total_rows)
                append_marker(strip.data, restart_marker(static_cast<std::size_t>(row)));
        }
    } catch (const std::bad_alloc &) {
        strip.error = "out of memory";
    }
    tj().tjFree(buffer);
}

}  // namespace

bool encode(const std::uint8_t *pixels, int width, int height, std::size_t stride, Pixels format,
            int quality, std::vector<std::uint8_t> &out, std::string &error) {
    if (!available()) {
        error = "TurboJPEG is not available";
        return false;
    }
    if (width <= 0 || height <= 0) {
        error = "empty image";
        return false;
    }
    // The stride is passed to TurboJPEG as an int.
    if (stride > static_cast<std::size_t>(INT32_MAX)) {
        error = "image rows too long";
        return false;
    }
    const int pf = pixel_format(format);
    // Gray pictures are one component; colour pictures use 4:2:0 chroma subsampling.
    const int samp = format == Pixels::Gray ? TJSAMP_GRAY : TJSAMP_420;
    const int mcu_w = tjMCUWidth[samp], mcu_h = tjMCUHeight[samp];
    const int mcu_rows = (height + mcu_h - 1) / mcu_h;
    const int mcus_per_row = (width + mcu_w - 1) / mcu_w;
    const auto pixel_count = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    // Falls back to one call in several cases: fewer than 65,536 pixels, fewer than two MCU rows,
    // or more MCUs per row than DRI's 16-bit interval can count. It also does so for sides beyond
    // 65,500 and for quality outside 0 to 100, leaving those cases to the single call.
    if (pixel_count < kStripMinPixels || mcu_rows < 2 || mcus_per_row > 0xFFFF || width > 65500 ||
        height > 65500 || quality < 0 || quality > 100)
        return encode_whole(pixels, width, height, stride, pf, samp, quality, out, error);

    const unsigned threads = thread_count(pixel_count, static_cast<unsigned>(mcu_rows));
    // Several strips per thread, so that a worker that starts late still
    // takes a share.
    const unsigned n = std::min(static_cast<unsigned>(mcu_rows), threads * 3);
    std::vector<Strip> strips(n);
    rt::run_parallel(n, threads, [&](unsigned i) {
        // The 64-bit product keeps mcu_rows × i from overflowing. With 68 rows and 24 strips,
        // strip 0 takes rows 0 to 1 and strip 1 takes rows 2 to 4.
        int first = static_cast<int>(static_cast<std::int64_t>(mcu_rows) * i / n);
        int end = static_cast<int>(static_cast<std::int64_t>(mcu_rows) * (i + 1) / n);
        encode_rows(pixels, width, height, stride, pf, samp, quality, first, end, mcu_rows,
                    strips[i]);
    });

    // The first strip error ends the encode with that message. Every strip's header must match
    // strips[0] apart from the height.
    bool consistent = true;
    for (auto &s : strips) {
        if (!s.error.empty()) {
            error = s.error;
            return false;
        }
        consistent =
            consistent && !s.header_mismatch && same_header(strips[0], s.header.data(), s.layout);
    }
    if (!consistent)  // TurboJPEG was set up differently (environment options)
        return encode_whole(pixels, width, height, stride, pf, samp, quality, out, error);

    try {
        const Strip &first = strips[0];
        // The size is the first header, plus 6 DRI bytes, plus 2 EOI bytes, plus all strips' data.
        std::size_t total = first.header.size() + 6 + 2;
        for (auto &s : strips)
            total += s.data.size();
        out.clear();
        out.reserve(total);
        // The header up to the SOS marker is copied and its height patched to the full picture's.
        // DRI is placed before SOS, followed by the SOS segment, the joined data and EOI.
        out.insert(out.end(), first.header.begin(), first.header.begin() + first.layout.sos_at);
        put_be16(out.data() + first.layout.sof_height_at, static_cast<unsigned>(height));
        // Marker, length 4, then the interval in big-endian. One MCU row per interval at 1920 wide
        // with 4:2:0 gives 120 MCUs, stored as 0x00 0x78.
        const std::uint8_t dri[6] = {kMarkerPrefix,
                                     byte(Marker::DRI),
                                     0x00,
                                     0x04,
                                     static_cast<std::uint8_t>(mcus_per_row >> 8),
                                     static_cast<std::uint8_t>(mcus_per_row & 0xFF)};
        out.insert(out.end(), dri, dri + 6);
        out.insert(out.end(), first.header.begin() + first.layout.sos_at, first.header.end());
        for (auto &s : strips)
            out.insert(out.end(), s.data.begin(), s.data.end());
        append_marker(out, Marker::EOI);
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return false;
    }
    return true;
}

// ---- decoding ---------------------------------------------------------------

bool read_header(const std::uint8_t *data, std::size_t size, Header &header, std::string &error) {
    // gray is set only for TurboJPEG's gray colourspace; every other colourspace is decoded as
    // colour.
    if (!available()) {
        error = "TurboJPEG is not available";
        return false;
    }
    Lease lease(decompressors());
    if (!lease.get()) {
        error = tj_error(nullptr);
        return false;
    }
    int w = 0, h = 0, samp = 0, colorspace = 0;
    if (tj().tjDecompressHeader3(lease.get(), data, static_cast<unsigned long>(size), &w, &h, &samp,
                                 &colorspace) != 0) {
        error = tj_error(lease.get());
        lease.discard();
        return false;
    }
    header.width = w;
    header.height = h;
    header.gray = colorspace == TJCS_GRAY;
    return true;
}

namespace {

// A baseline JPEG whose restart intervals are whole MCU rows, and where each
// interval's entropy data lies.
struct Restarts {
    std::size_t sof_height_at = 0;
    std::size_t data_at = 0;
    int width = 0, height = 0;
    int mcu_h = 0, mcu_rows = 0, rows_per_interval = 0;
    // One [start, end) pair of file offsets per restart interval, excluding the markers
    // themselves.
    std::vector<std::pair<std::size_t, std::size_t> > intervals;
};

// Reads the segments up to the scan's data: one 8-bit sequential frame of
// one or three components, a restart interval, and one scan of all of them.
bool read_restart_header(SegmentReader &reader, Frame &f, int &interval, Restarts &r) {
    // Requires an SOF0 or SOF1 frame with 8-bit precision and one or three components. The SOS
    // must cover all of them. Any standalone marker, or running out of segments before SOS, fails.
    // A missing DRI leaves interval at 0, which the caller refuses.
    bool frame = false;
    for (;;) {
        Segment s;
        if (!reader.next(s) || stands_alone(s.marker))
            return false;
        const std::uint8_t *seg = s.body;
        const std::size_t seg_len = s.size;
        if (s.marker == Marker::SOF0 || s.marker == Marker::SOF1) {
            if (frame || !read_frame(s, f) || f.precision != 8 ||
                (f.components.size() != 1 && f.components.size() != 3))
                return false;
            r.height = f.height;
            r.width = f.width;
            r.sof_height_at = s.body_at + 1;
            frame = true;
        } else if (is_frame(s.marker)) {
            return false;
        } else if (s.marker == Marker::DRI) {
            if (seg_len < 2)
                return false;
            // A later DRI segment replaces an earlier one.
            interval = be16(seg);
        } else if (s.marker == Marker::SOS) {
            const std::size_t components = f.components.size();
            if (!frame || seg_len < 1 || seg[0] != components || seg_len < 1 + 2 * components + 3)
                return false;
            const std::uint8_t *tail = seg + 1 + 2 * components;
            // A spectral range of 0 to 63 with no successive approximation marks the single
            // sequential scan.
            if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0)
                return false;
            r.data_at = reader.position();
            return true;
        }
    }
}

// Splits the scan's data at its restart markers into `expected` intervals,
// which must be numbered in order and end with the end of image.
bool split_intervals(SegmentReader &reader, std::size_t expected, Restarts &r) {
    r.intervals.reserve(expected);
    std::size_t start = reader.position();
    for (std::uint8_t code; reader.seek_marker_in_scan(code);) {
        const std::size_t at = reader.position();
        // 0xFF followed by 0xFF is a fill byte; one is skipped and the search goes on.
        if (code == kMarkerPrefix) {  // a fill byte before the marker
            reader.advance(1);
            continue;
        }
        const Marker marker{code};
        if (is_restart(marker)) {
            // The k-th marker must be RST(k mod 8), and markers must number one fewer than the
            // expected intervals. With 34 expected, at most 33 markers may come and EOI ends the
            // 34th.
            if (restart_number(marker) != static_cast<int>(r.intervals.size() & 7) ||
                r.intervals.size() + 1 >= expected)
                return false;
            r.intervals.emplace_back(start, at);
            reader.advance(2);
            start = reader.position();
        } else if (marker == Marker::EOI) {
            r.intervals.emplace_back(start, at);
            return r.intervals.size() == expected;
        } else {
            // Any other marker in the scan data, such as a second scan, refuses the parallel path.
            return false;
        }
    }
    return false;
}

bool find_restarts(const std::uint8_t *d, std::size_t n, Restarts &r) {
    SegmentReader reader(d, n);
    Frame f;
    int interval = 0;
    if (!reader.start() || !read_restart_header(reader, f, interval, r))
        return false;
    if (r.width == 0 || r.height == 0 || interval == 0)
        return false;
    const bool gray = f.components.size() == 1;
    // A gray MCU is one 8 × 8 block whatever its sampling factors. A colour MCU spans the largest
    // factors, so 4:2:0 gives 16 × 16.
    const int mcu_w = gray ? 8 : 8 * f.hmax;
    r.mcu_h = gray ? 8 : 8 * f.vmax;
    const int mcus_per_row = (r.width + mcu_w - 1) / mcu_w;
    r.mcu_rows = (r.height + r.mcu_h - 1) / r.mcu_h;
    // The interval must be a whole number of MCU rows. At 1920 wide in 4:2:0 there are 120 MCUs a
    // row, so DRI 240 gives 2 rows per interval, while DRI 100 fails.
    if (interval % mcus_per_row != 0)
        return false;
    r.rows_per_interval = interval / mcus_per_row;
    // This is the ceiling of MCU rows over rows per interval: 68 rows at 2 per interval give 34.
    const std::size_t expected =
        static_cast<std::size_t>((r.mcu_rows + r.rows_per_interval - 1) / r.rows_per_interval);
    // A single interval leaves nothing to split.
    if (expected < 2)
        return false;
    return split_intervals(reader, expected, r);
}

bool decode_whole(const std::uint8_t *data, std::size_t size, int width, int height, int pf,
                  std::uint8_t *out, std::string &error) {
    Lease lease(decompressors());
    if (!lease.get()) {
        error = tj_error(nullptr);
        return false;
    }
    // A warning means entropy data cut short or corrupt, which TurboJPEG
    // would fill in with made-up pixels: it ends the decode as a failure.
    if (tj().tjDecompress2(lease.get(), data, static_cast<unsigned long>(size), out, width, 0,
                           height, pf, TJFLAG_STOPONWARNING) != 0) {
        error = tj_error(lease.get());
        lease.discard();
        return false;
    }
    return true;
}

// Decodes the intervals [first, end) of `r` as a picture of their own, with
// one interval more on each side where there is one, so that chroma
// upsampling at the strip's edges sees the same neighbours as in a decode of
// the whole picture; then copies the strip's own rows into `out`.
bool decode_strip(const std::uint8_t *d, const Restarts &r, std::size_t first, std::size_t end,
                  int pf, int channels, std::uint8_t *out) {
    // Take rows_px = 32 and height 1080, with strip intervals [8, 17). The decode then spans
    // intervals 7 to 17: top 224, bottom 576, sub_height 352. Rows 256 to 543 are copied out.
    const std::size_t count = r.intervals.size();
    const std::size_t from = first > 0 ? first - 1 : 0;
    const std::size_t to = std::min(count, end + 1);
    const int rows_px = r.rows_per_interval * r.mcu_h;
    const int top = static_cast<int>(from) * rows_px;
    const int bottom = std::min(r.height, static_cast<int>(to) * rows_px);
    const int sub_height = bottom - top;

    std::vector<std::uint8_t> jpeg;
    std::size_t body = 0;
    for (std::size_t j = from; j < to; ++j)
        body += r.intervals[j].second - r.intervals[j].first + 2;
    jpeg.reserve(r.data_at + body + 2);
    jpeg.insert(jpeg.end(), d, d + r.data_at);
    // The height is patched to the sub-picture's, so the decoder expects only these intervals.
    put_be16(jpeg.data() + r.sof_height_at, static_cast<unsigned>(sub_height));
    for (std::size_t j = from; j < to; ++j) {
        jpeg.insert(jpeg.end(), d + r.intervals[j].first, d + r.intervals[j].second);
        // Markers are renumbered from 0 within the sub-picture, and the last interval is closed by
        // EOI.
        append_marker(jpeg, j + 1 < to ? restart_marker(j - from) : Marker::EOI);
    }

    const std::size_t row_bytes = static_cast<std::size_t>(r.width) * channels;
    // scratch for the sub-picture, left uninitialised: the decoder fills it
    std::unique_ptr<std::uint8_t[]> pixels(
        new std::uint8_t[row_bytes * static_cast<std::size_t>(sub_height)]);
    Lease lease(decompressors());
    if (!lease.get() ||
        tj().tjDecompress2(lease.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                           pixels.get(), r.width, 0, sub_height, pf, TJFLAG_STOPONWARNING) != 0) {
        lease.discard();
        return false;  // warnings included: the caller then decodes the whole file
    }

    const int own_top = static_cast<int>(first) * rows_px;
    const int own_bottom = std::min(r.height, static_cast<int>(end) * rows_px);
    // Only the strip's own rows are copied. The neighbour rows decoded for upsampling context are
    // dropped, so strips write disjoint rows of out.
    std::memcpy(out + row_bytes * own_top, pixels.get() + row_bytes * (own_top - top),
                row_bytes * static_cast<std::size_t>(own_bottom - own_top));
    return true;
}

}  // namespace

// Writes header.width × header.height pixels in format, rows packed with no padding, into out,
// which must hold that many bytes times the format's channels.
bool decode(const std::uint8_t *data, std::size_t size, const Header &header, Pixels format,
            std::uint8_t *out, std::string &error) {
    if (!available()) {
        error = "TurboJPEG is not available";
        return false;
    }
    const int pf = pixel_format(format);
    const auto pixel_count =
        static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
    // The parallel path is tried only for pictures of at least 65,536 pixels on machines with more
    // than one hardware thread.
    if (pixel_count >= kStripMinPixels && rt::hardware_threads() > 1) {
        Restarts r;
        bool parallel = false;
        try {
            // The restart layout must agree with the size the caller already read from the header.
            parallel = find_restarts(data, size, r) && r.width == header.width &&
                       r.height == header.height;
        } catch (const std::bad_alloc &) {
            // Running out of memory while locating the intervals only disables the parallel path.
            parallel = false;
        }
        if (parallel) {
            // Halving the interval count keeps each thread to at least two intervals: 34 intervals
            // allow at most 17 threads.
            const unsigned n =
                thread_count(pixel_count, static_cast<unsigned>(r.intervals.size() / 2));
            if (n > 1) {
                std::vector<char> ok(n, 0);
                const std::size_t count = r.intervals.size();
                // Thread i decodes intervals count × i / n up to count × (i + 1) / n.
                rt::run_parallel(n, n, [&](unsigned i) {
                    try {
                        ok[i] = decode_strip(data, r, count * i / n, count * (i + 1) / n, pf,
                                             channels(format), out);
                    } catch (const std::bad_alloc &) {
                        ok[i] = 0;
                    }
                });
                // If any strip fails, the whole file is decoded again into out, overwriting rows
                // the strips already wrote. The error then comes from that decode.
                if (std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; }))
                    return true;
            }
        }
    }
    return decode_whole(data, size, header.width, header.height, pf, out, error);
}

#endif  // TESSMIR_HAVE_TURBOJPEG

}  // namespace tessmir::serialization::jpeg
