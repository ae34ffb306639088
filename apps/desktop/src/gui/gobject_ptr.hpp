#pragma once
// Owning references to GLib objects: one unref when the holder goes.

#include <glib-object.h>

#include <utility>

namespace tandrel_lib {

// A GObject reference; adopts a reference it is given (use `ref` to take a new one).
template <class T> class GRef {
public:
    GRef() = default;
    explicit GRef(T* p) : p_(p) {}
    static GRef ref(T* p) { return GRef(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
    GRef(const GRef& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
    GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GRef& operator=(GRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GRef() {
        if (p_)
            g_object_unref(p_);
    }
    T* get() const noexcept { return p_; }
    T* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// Any GLib value with its own free function.
template <class T, void (*Free)(T*)> class GOwned {
public:
    GOwned() = default;
    explicit GOwned(T* p) : p_(p) {}
    GOwned(const GOwned&) = delete;
    GOwned& operator=(const GOwned&) = delete;
    GOwned(GOwned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GOwned& operator=(GOwned&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GOwned() {
        if (p_)
            Free(p_);
    }
    T* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

inline void free_gchar(gchar* p) {
    g_free(p);
}
using GText = GOwned<gchar, free_gchar>;

} // namespace tandrel_lib
