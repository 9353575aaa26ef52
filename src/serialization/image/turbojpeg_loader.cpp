/*
 * Opens libturbojpeg at run time and lends out TurboJPEG handles. tj() resolves every listed
 * function by name once, through a static local initializer, and marks the table loaded only when
 * all are found and a compressor can actually be created; available() reports that flag.
 * Compressor and decompressor handles are reused through two mutex-guarded pools, borrowed and
 * given back by Lease, which destroys a handle marked broken instead of returning it. Without the
 * build flag only available() exists, and it returns false.
 */
#include "serialization/image/turbojpeg_loader.hpp"

#ifdef TESSMIR_HAVE_TURBOJPEG
#include <mutex>
#include <vector>

#include <dlfcn.h>

#include "runtime/worker_pool.hpp"
#endif

namespace tessmir::serialization::jpeg {

#ifndef TESSMIR_HAVE_TURBOJPEG

bool available() { return false; }

#else

const TurboApi &tj() {
    static const TurboApi loaded = [] {
        TurboApi a;
        void *lib = nullptr;
        // The versioned soname is tried first, then the unversioned one; RTLD_LOCAL keeps the
        // library's symbols out of the global namespace.
        for (const char *name : {"libturbojpeg.so.0", "libturbojpeg.so"})
            if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr)
                break;
        // With no library every pointer stays null and loaded stays false.
        if (!lib)
            return a;
        bool complete = true;
#define TESSMIR_TJ_RESOLVE(name)                                     \
    a.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
    complete = complete && a.name != nullptr;
        TESSMIR_TJ_FUNCTIONS(TESSMIR_TJ_RESOLVE)
#undef TESSMIR_TJ_RESOLVE
        if (complete) {
            // the library must also be able to start a compressor
            tjhandle probe = a.tjInitCompress();
            if (probe) {
                a.tjDestroy(probe);
                a.loaded = true;
            }
        }
        return a;
    }();
    return loaded;
}

bool available() { return tj().loaded; }

class HandlePool {
public:
    explicit HandlePool(bool compress) : compress_(compress) {}

    // The lock covers only the free list; a new handle is created outside it and may be null if
    // TurboJPEG fails, which Lease passes on through get().
    tjhandle acquire() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!free_.empty()) {
                tjhandle h = free_.back();
                free_.pop_back();
                return h;
            }
        }
        return compress_ ? tj().tjInitCompress() : tj().tjInitDecompress();
    }

    void release(tjhandle h) {
        if (!h)
            return;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // At most 2 * kMaxThreads idle handles are kept; any beyond that are destroyed,
            // bounding the pool after a burst of concurrent calls.
            if (free_.size() < 2 * rt::kMaxThreads) {
                free_.push_back(h);
                return;
            }
        }
        tj().tjDestroy(h);
    }

private:
    bool compress_;
    std::mutex mutex_;
    std::vector<tjhandle> free_;
};

// Never destroyed: handles may be in use on other threads at exit.
HandlePool &compressors() {
    static HandlePool *pool = new HandlePool(true);
    return *pool;
}
HandlePool &decompressors() {
    static HandlePool *pool = new HandlePool(false);
    return *pool;
}

Lease::Lease(HandlePool &pool) : pool_(pool), handle_(pool.acquire()) {}

Lease::~Lease() {
    if (broken_)
        tj().tjDestroy(handle_);
    else
        pool_.release(handle_);
}

std::string tj_error(tjhandle h) {
    const char *text = h ? tj().tjGetErrorStr2(h) : tj().tjGetErrorStr2(nullptr);
    // A null message falls back to a generic text, so the result is never empty.
    return text ? text : "TurboJPEG error";
}

#endif  // TESSMIR_HAVE_TURBOJPEG

}  // namespace tessmir::serialization::jpeg
