// A JPEG file's structure: the marker segments from the start of image on,
// and the entropy-coded data after each scan header. The bytes may come from
// the network: every length read off them is checked against the data before
// it is used, and the reader stops at the first thing out of place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessmir::serialization::jpeg {

// The marker codes (the byte after an 0xFF) that the library tells apart.
enum class Marker : std::uint8_t {
    TEM = 0x01,  // temporary use, no segment
    // Frame headers: the code says how the frame is coded. 0xC4, 0xC8 and
    // 0xCC between them are no frames.
    SOF0 = 0xC0,  // baseline
    SOF1 = 0xC1,  // extended sequential
    SOF2 = 0xC2,  // progressive
    SOF3 = 0xC3,  // lossless
    DHT = 0xC4,   // Huffman tables
    SOF5 = 0xC5,  // SOF5 to SOF7: differential, Huffman-coded
    SOF7 = 0xC7,
    JPG = 0xC8,   // reserved
    SOF9 = 0xC9,  // SOF9 to SOF15: arithmetic-coded
    DAC = 0xCC,   // arithmetic coding conditioning
    SOF15 = 0xCF,
    RST0 = 0xD0,  // RST0 to RST7: restart markers, numbered modulo 8, no segment
    RST7 = 0xD7,
    SOI = 0xD8,   // start of image, no segment
    EOI = 0xD9,   // end of image, no segment
    SOS = 0xDA,   // start of scan: entropy-coded data follows the segment
    DQT = 0xDB,   // quantization tables
    DRI = 0xDD,   // restart interval, in MCUs
    APP0 = 0xE0,  // APP0 to APP15: application data
    APP15 = 0xEF,
    COM = 0xFE,  // comment
};

// Every marker is this byte and its code; more of it before a marker are fill.
constexpr std::uint8_t kMarkerPrefix = 0xFF;

constexpr std::uint8_t byte(Marker m) { return static_cast<std::uint8_t>(m); }

constexpr bool is_frame(Marker m) {
    return m >= Marker::SOF0 && m <= Marker::SOF15 && m != Marker::DHT && m != Marker::JPG &&
           m != Marker::DAC;
}
// What a frame header's code says of its coding process.
constexpr bool is_progressive(Marker frame) { return (byte(frame) & 3) == 2; }
constexpr bool is_lossless(Marker frame) { return (byte(frame) & 3) == 3; }
constexpr bool is_arithmetic(Marker frame) { return frame >= Marker::SOF9; }

constexpr bool is_restart(Marker m) { return m >= Marker::RST0 && m <= Marker::RST7; }
constexpr int restart_number(Marker m) { return byte(m) - byte(Marker::RST0); }
// The restart marker after interval `n` (counted from 0).
constexpr Marker restart_marker(std::size_t n) {
    return static_cast<Marker>(byte(Marker::RST0) + (n & 7));
}

// Markers that head no segment: no length follows them.
constexpr bool stands_alone(Marker m) {
    return m == Marker::TEM || is_restart(m) || m == Marker::SOI || m == Marker::EOI;
}

// Big-endian 16-bit fields, as JPEG stores lengths and sizes.
inline std::uint16_t be16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline void put_be16(std::uint8_t *p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

inline void append_marker(std::vector<std::uint8_t> &out, Marker m) {
    out.push_back(kMarkerPrefix);
    out.push_back(byte(m));
}

// One marker and, unless it stands alone, the segment it heads.
struct Segment {
    Marker marker{};
    std::size_t at = 0;                  // offset of the 0xFF just before the code
    std::size_t body_at = 0;             // offset of what follows the length field
    const std::uint8_t *body = nullptr;  // null for a marker that stands alone
    std::size_t size = 0;                // bytes in the body (the length field less its own two)
};

// What a frame header says.
struct Frame {
    struct Component {
        int id, h, v;  // h and v: sampling factors
    };
    Marker marker{};
    int precision = 0, width = 0, height = 0, hmax = 1, vmax = 1;
    std::vector<Component> components;

    // The 8 x 8 blocks of one component (at least what any scan of it codes).
    std::uint64_t blocks(const Component &c) const {
        auto w = (static_cast<std::uint64_t>(width) * c.h + hmax - 1) / hmax;
        auto h = (static_cast<std::uint64_t>(height) * c.v + vmax - 1) / vmax;
        return ((w + 7) / 8) * ((h + 7) / 8);
    }
};

// Reads a frame header's segment; false when it is too short for what it
// claims or a sampling factor is outside 1 to 4.
bool read_frame(const Segment &s, Frame &f);

class SegmentReader {
public:
    SegmentReader(const std::uint8_t *data, std::size_t size) : d_(data), n_(size) {}

    // True when the data opens with a start of image and has room for more;
    // the reader then stands after it.
    bool start();

    // Reads the marker where the reader stands (after any fill bytes) and,
    // unless it stands alone, its segment, then stands after them. False when
    // no marker is there, when it is a second start of image, or when its
    // length is below two or runs past the data.
    bool next(Segment &s);

    // In entropy-coded data: moves the reader onto the next marker (an 0xFF
    // that no stuffed zero follows) and gives its code byte, which may be
    // another 0xFF (a fill byte). False when the data ends first.
    bool seek_marker_in_scan(std::uint8_t &code);

    // Moves past a scan's entropy-coded data, the restart markers in it
    // included, onto the next marker other than a restart (or onto a fill
    // byte before one). False when the data ends first.
    bool skip_scan_data();

    // Steps over `count` bytes just looked at (at most what is left).
    void advance(std::size_t count) { pos_ += count; }

    std::size_t position() const { return pos_; }

private:
    const std::uint8_t *d_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

}  // namespace tessmir::serialization::jpeg
