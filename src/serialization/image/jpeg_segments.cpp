/*
 * Walks a JPEG's bytes with one cursor. start() checks the opening start of image, and next() then
 * reads one marker and its length-checked segment at a time. After a start of scan,
 * skip_scan_data() moves over the entropy-coded data onto the next marker so that next() can go
 * on, and read_frame() decodes a frame header's body.
 */
#include "serialization/image/jpeg_segments.hpp"

#include <algorithm>
#include <cstring>

namespace tessmir::serialization::jpeg {

// Component entries are three bytes each from offset 6: id, sampling byte, and a table byte not
// read here. Components are appended and hmax and vmax only grow, so `f` is expected to be fresh.
bool read_frame(const Segment &s, Frame &f) {
    const std::uint8_t *seg = s.body;
    if (s.size < 6)
        return false;
    f.marker = s.marker;
    f.precision = seg[0];
    f.height = be16(seg + 1);
    f.width = be16(seg + 3);
    const int count = seg[5];
    if (s.size < 6 + 3 * static_cast<std::size_t>(count))
        return false;
    for (int c = 0; c < count; ++c) {
        // A sampling byte of 0x21 gives h = 2 and v = 1.
        int h = seg[7 + 3 * c] >> 4, v = seg[7 + 3 * c] & 15;
        if (h < 1 || h > 4 || v < 1 || v > 4)
            return false;
        f.components.push_back({seg[6 + 3 * c], h, v});
        f.hmax = std::max(f.hmax, h);
        f.vmax = std::max(f.vmax, v);
    }
    return true;
}

bool SegmentReader::start() {
    if (n_ < 4 || d_[0] != kMarkerPrefix || d_[1] != byte(Marker::SOI))
        return false;
    pos_ = 2;
    return true;
}

bool SegmentReader::next(Segment &s) {
    if (pos_ >= n_ || d_[pos_] != kMarkerPrefix)
        return false;
    while (pos_ < n_ && d_[pos_] == kMarkerPrefix)  // fill bytes
        ++pos_;
    if (pos_ >= n_)
        return false;
    const std::uint8_t code = d_[pos_++];
    s = Segment{Marker{code}, pos_ - 2, pos_, nullptr, 0};
    if (code == 0x00 || s.marker == Marker::SOI)  // a stuffed zero is no marker
        return false;
    if (stands_alone(s.marker))
        return true;
    if (pos_ + 2 > n_)
        return false;
    const std::size_t length = be16(d_ + pos_);
    // Comparing with n_ - pos_ instead of adding to pos_ cannot overflow. A length of 67 leaves a
    // body of 65 bytes.
    if (length < 2 || length > n_ - pos_)
        return false;
    s.body_at = pos_ + 2;
    s.body = d_ + s.body_at;
    s.size = length - 2;
    pos_ += length;
    return true;
}

bool SegmentReader::seek_marker_in_scan(std::uint8_t &code) {
    while (pos_ + 1 < n_) {
        // Searching one byte short of the end leaves every 0xFF found with a code byte after it.
        const void *hit = std::memchr(d_ + pos_, kMarkerPrefix, n_ - 1 - pos_);
        if (!hit)
            return false;
        pos_ = static_cast<std::size_t>(static_cast<const std::uint8_t *>(hit) - d_);
        code = d_[pos_ + 1];
        if (code != 0x00)
            return true;
        pos_ += 2;  // an 0xFF of the data itself, stuffed with a zero
    }
    return false;
}

bool SegmentReader::skip_scan_data() {
    for (std::uint8_t code; seek_marker_in_scan(code);) {
        // Any other code, a fill 0xFF included, stops here with pos_ on its 0xFF, where next()
        // expects to stand.
        if (!is_restart(Marker{code}))
            return true;
        pos_ += 2;
    }
    return false;
}

}  // namespace tessmir::serialization::jpeg
