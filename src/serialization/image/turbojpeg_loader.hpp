// libturbojpeg's TurboJPEG C API, opened when first needed rather than
// linked, so that the library still loads (with OpenCV doing all JPEG work)
// on a machine without it; and the handles its calls work on, lent out from
// pools.
#pragma once

namespace tessmir::serialization::jpeg {

// True when libturbojpeg was opened and starts a compressor (never when the
// extension was built without its header).
bool available();

}  // namespace tessmir::serialization::jpeg

#ifdef TESSMIR_HAVE_TURBOJPEG

#include <string>

#include <turbojpeg.h>

namespace tessmir::serialization::jpeg {

// The functions the engine calls, looked up in the library by name.
struct TurboApi {
    bool loaded = false;  // every function found, and a compressor starts
    // clang-format off
#define TESSMIR_TJ_FUNCTIONS(X)                                                                   \
    X(tjAlloc) X(tjBufSize) X(tjCompress2) X(tjDecompress2) X(tjDecompressHeader3) X(tjDestroy)  \
    X(tjFree) X(tjGetErrorCode) X(tjGetErrorStr2) X(tjInitCompress) X(tjInitDecompress)
#define TESSMIR_TJ_MEMBER(name) decltype(&::name) name = nullptr;
    TESSMIR_TJ_FUNCTIONS(TESSMIR_TJ_MEMBER)
#undef TESSMIR_TJ_MEMBER
    // clang-format on
};

// The library, opened on the first call; its functions are called only
// when `loaded`.
const TurboApi &tj();

// A TurboJPEG handle must not be used by two threads at once: calls borrow a
// handle from a pool and give it back afterwards.
class HandlePool;
HandlePool &compressors();
HandlePool &decompressors();

class Lease {
public:
    explicit Lease(HandlePool &pool);
    ~Lease();
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    tjhandle get() const { return handle_; }  // null when TurboJPEG could not make one
    // A handle whose call failed may be left mid-way through a file (TurboJPEG
    // does not always reset it): it is not used again.
    void discard() { broken_ = handle_ != nullptr; }

private:
    HandlePool &pool_;
    tjhandle handle_;
    bool broken_ = false;
};

// The last error of `h` (of handle creation when null) as TurboJPEG words it.
std::string tj_error(tjhandle h);

}  // namespace tessmir::serialization::jpeg

#endif  // TESSMIR_HAVE_TURBOJPEG
