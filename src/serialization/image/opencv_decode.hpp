// OpenCV's decoding of files from the network, guarded: a picture larger
// than its file can carry is refused before OpenCV allocates it, and JPEG
// files that OpenCV would fill in with made-up pixels are refused first.
#pragma once

#include <opencv2/core.hpp>

#include "runtime/buffer.hpp"

namespace tessmir::serialization::image {

// Makes OpenCV's default allocator the one that enforces the limit of the
// decode under way; once, when the first image module loads.
void install_bounded_allocator();

// The decoded picture, or an empty matrix when OpenCV cannot decode the
// bytes or the picture would take more than the file's size allows.
cv::Mat cv_decode(const rt::BufferView &bytes);

// JPEG bytes that OpenCV must not be given (see opencv_decode.cpp).
bool jpeg_refused(const rt::BufferView &bytes);

}  // namespace tessmir::serialization::image
