#pragma once
// Small RAII helpers around GLib/GStreamer handles, shared by the adapter's sources.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#endif
#endif

namespace sorventil::rtc::gst {

struct ObjectUnref {
    void operator()(gpointer p) const noexcept {
        if (p)
            g_object_unref(p);
    }
};
template <class T> using Ref = std::unique_ptr<T, ObjectUnref>;
template <class T> Ref<T> adopt(T* p) {
    return Ref<T>(p);
}
template <class T> Ref<T> ref(T* p) {
    return Ref<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

struct StructureFree {
    void operator()(GstStructure* s) const noexcept {
        if (s)
            gst_structure_free(s);
    }
};
using Structure = std::unique_ptr<GstStructure, StructureFree>;

struct SdpFree {
    void operator()(GstSDPMessage* m) const noexcept {
        if (m)
            gst_sdp_message_free(m);
    }
};
using Sdp = std::unique_ptr<GstSDPMessage, SdpFree>;

struct DescFree {
    void operator()(GstWebRTCSessionDescription* d) const noexcept {
        if (d)
            gst_webrtc_session_description_free(d);
    }
};
using Desc = std::unique_ptr<GstWebRTCSessionDescription, DescFree>;

struct GFree {
    void operator()(gpointer p) const noexcept { g_free(p); }
};
using GString = std::unique_ptr<gchar, GFree>;

// ThreadSanitizer cannot see GLib's locks (the system's GLib is not built with it), nor that GLib
// hands its idle threads to the next pipeline. What a callback gets from GLib is its box, so the
// box carries the ordering: making one publishes it with everything its maker did before, a
// callback reads it between an acquire and a release, and freeing it comes after every read.
#if defined(__SANITIZE_THREAD__)
#define SORVENTIL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SORVENTIL_TSAN 1
#endif
#endif
#ifdef SORVENTIL_TSAN
inline void tsan_acquire(void* p) noexcept {
    __tsan_acquire(p);
}
inline void tsan_release(void* p) noexcept {
    __tsan_release(p);
}
#else
inline void tsan_acquire(void*) noexcept {}
inline void tsan_release(void*) noexcept {}
#endif

// Heap box for callback user data: made with box(), owned by GLib, read with unbox(), freed by
// unbox_free.
template <class T> gpointer box(T value) {
    T* p = std::make_unique<T>(std::move(value)).release();
    tsan_release(p);
    return p;
}
// A copy of the contents (a weak or shared pointer, a queue's sender).
template <class T> T unbox(gpointer p) {
    tsan_acquire(p);
    T copy = *static_cast<const T*>(p);
    tsan_release(p);
    return copy;
}
template <class T> void unbox_free(gpointer p, GClosure* = nullptr) {
    tsan_acquire(p);
    std::unique_ptr<T>(static_cast<T*>(p));
}
template <class T> void unbox_free_notify(gpointer p) {
    unbox_free<T>(p);
}

// Makes sure the library is initialised (once per process).
bool init();

} // namespace sorventil::rtc::gst
