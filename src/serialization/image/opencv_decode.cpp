// OpenCV's decoding of files from the network, guarded.
#include "serialization/image/opencv_decode.hpp"

#include <climits>

#include <opencv2/imgcodecs.hpp>

#include "runtime/exit_parking.hpp"
#include "serialization/image/jpeg_checks.hpp"
#include "serialization/image/jpeg_segments.hpp"
#include "serialization/image/ndarray.hpp"

namespace tessmir::serialization::image {

namespace {

// What a file may decode to, at most: kDecodedFloor bytes whatever its
// size (a 4096 x 4096 float depth image takes 64 MiB, an 8K colour picture
// 100 MB), or kDecodedBytesPerByte bytes per byte of the file, above what
// deflate (PNG, TIFF) and Huffman-coded JPEG can reach. OpenCV sizes a
// picture from its header alone and allocates it before it reads any pixel:
// a TIFF, PNG or BMP header of a few hundred bytes may claim gigabytes that
// LZMA or run-length data would then fill.
constexpr std::size_t kDecodedFloor = std::size_t{128} << 20;
constexpr std::size_t kDecodedBytesPerByte = 4096;

struct DecodedTooLarge : std::exception {
    const char *what() const noexcept override { return "decoded image too large for its file"; }
};

// The limit of the decode running on this thread; 0 outside one.
thread_local std::size_t decode_limit = 0;

// OpenCV's standard allocator, refusing matrices beyond the limit of the
// decode under way before taking any memory for them. It is OpenCV's default
// allocator in this process (the library's own copy of OpenCV): a matrix's
// own allocator is not enough, since a matrix whose allocator refuses falls
// back to the default one.
class BoundedAllocator : public cv::MatAllocator {
public:
    explicit BoundedAllocator(cv::MatAllocator *std) : std_(std) {}

    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, size_t *step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        if (decode_limit && !data) {
            std::size_t total = CV_ELEM_SIZE(type);
            for (int i = 0; i < dims; ++i)
                if (sizes[i] < 0 ||
                    __builtin_mul_overflow(total, static_cast<std::size_t>(sizes[i]), &total))
                    throw DecodedTooLarge();
            if (total > decode_limit)
                throw DecodedTooLarge();
        }
        return std_->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData *u, cv::AccessFlag access, cv::UMatUsageFlags usage) const override {
        return std_->allocate(u, access, usage);
    }
    void deallocate(cv::UMatData *u) const override { std_->deallocate(u); }

private:
    cv::MatAllocator *std_;
};

}  // namespace

void install_bounded_allocator() {
    static BoundedAllocator *bounded = new BoundedAllocator(cv::Mat::getStdAllocator());
    cv::Mat::setDefaultAllocator(bounded);
}

// The decoded picture, or an empty matrix when OpenCV cannot decode the
// bytes or the picture would take more than the file's size allows.
cv::Mat cv_decode(const rt::BufferView &bytes) {
    cv::Mat raw(1, static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX)), CV_8U,
                const_cast<std::uint8_t *>(bytes.data()));
    std::size_t limit = bytes.size() > kDecodedFloor / kDecodedBytesPerByte
                            ? bytes.size() * kDecodedBytesPerByte
                            : kDecodedFloor;
    return run_cv([&] {
        struct Limit {
            explicit Limit(std::size_t n) { decode_limit = n; }
            ~Limit() { decode_limit = 0; }
        } scope(limit);
        try {
            return cv::imdecode(raw, cv::IMREAD_UNCHANGED);
        } catch (const DecodedTooLarge &) {
            return cv::Mat();
        }
    });
}

// JPEG bytes that OpenCV must not be given: a frame beyond the decoding
// limits or beyond what the file's size can carry (refused before anything
// is allocated for it), and a file whose entropy-coded data is cut short or
// corrupt, which OpenCV's reader fills in with made-up pixels and returns as
// a picture. Other formats are left to OpenCV.
bool jpeg_refused(const rt::BufferView &bytes) {
    const std::uint8_t *d = bytes.data();
    const std::size_t n = bytes.size();
    // A start-of-image marker followed by another marker: a JPEG file.
    if (n < 3 || d[0] != jpeg::kMarkerPrefix ||
        d[1] != static_cast<std::uint8_t>(jpeg::Marker::SOI) || d[2] != jpeg::kMarkerPrefix)
        return false;
    rt::GilRelease unlocked;
    jpeg::Header header;
    return !jpeg::frame_size(d, n, header) || !jpeg::within_limits(header) ||
           !jpeg::within_compressed_size(header, n) || !jpeg::complete(d, n) ||
           !jpeg::decodes_cleanly(d, n);
}

}  // namespace tessmir::serialization::image
