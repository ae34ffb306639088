#pragma once
// Small RAII helpers around GLib/GStreamer handles, shared by the adapter's sources.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>
#include <utility>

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

// Heap box for callback user data: made with box(), owned by GLib, freed by unbox_free.
template <class T> gpointer box(T value) {
    return std::make_unique<T>(std::move(value)).release();
}
template <class T> void unbox_free(gpointer p, GClosure* = nullptr) {
    std::unique_ptr<T>(static_cast<T*>(p));
}
template <class T> void unbox_free_notify(gpointer p) {
    std::unique_ptr<T>(static_cast<T*>(p));
}

// Makes sure the library is initialised (once per process).
bool init();

} // namespace sorventil::rtc::gst
