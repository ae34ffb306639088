// How a connection's pipeline goes: its elements are finalised together, on the thread that lets go of
// the pipeline, whatever the shared receive thread is doing meanwhile.

#include "rtc_fixture.hpp"

#include "recv_loop.hpp"

#include <gst/gst.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {
using namespace rtc_test;

class Teardown : public StackTest {};

// Every element added to any pipeline of the process, and the thread each one was finalised on.
class Finalisations {
public:
    Finalisations() {
        const guint sig = g_signal_lookup("deep-element-added", GST_TYPE_BIN);
        hook_ = g_signal_add_emission_hook(sig, 0, &Finalisations::added, this, nullptr);
        sig_ = sig;
    }

    struct Item {
        std::string factory;
        const void* pipeline = nullptr;
        bool gone = false;
        std::thread::id thread;
        std::string thread_name;
    };

    // Waits until `pred` holds for what was seen so far.
    template <class P> bool wait(P pred, std::chrono::seconds timeout = 20s) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, timeout, [&] { return pred(items_); });
    }
    std::map<const void*, Item> items() {
        std::lock_guard lk(m_);
        return items_;
    }

    static std::size_t count(const std::map<const void*, Item>& items, const std::string& factory,
                             bool gone) {
        std::size_t n = 0;
        for (const auto& [_, i] : items)
            n += i.factory == factory && (!gone || i.gone);
        return n;
    }

private:
    struct Watch {
        Finalisations* self;
        const void* element;
    };

    static gboolean added(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
        auto* self = static_cast<Finalisations*>(data);
        if (n < 3)
            return TRUE;
        auto* bin = static_cast<GstObject*>(g_value_get_object(&values[0]));
        auto* element = GST_ELEMENT(g_value_get_object(&values[2]));
        // Told once per enclosing bin (also of bins not in a pipeline yet): the pipeline names the
        // connection.
        if (!GST_IS_PIPELINE(bin))
            return TRUE;
        GstElementFactory* f = gst_element_get_factory(element);
        {
            std::lock_guard lk(self->m_);
            auto [it, fresh] = self->items_.try_emplace(element);
            if (!fresh)
                return TRUE;
            it->second.factory = f ? GST_OBJECT_NAME(f) : "";
            it->second.pipeline = bin;
        }
        g_object_weak_ref(G_OBJECT(element), &Finalisations::gone, new Watch{self, element});
        return TRUE;
    }

    static void gone(gpointer data, GObject*) {
        std::unique_ptr<Watch> w(static_cast<Watch*>(data));
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::lock_guard lk(w->self->m_);
            auto& i = w->self->items_[w->element];
            i.gone = true;
            i.thread = std::this_thread::get_id();
            i.thread_name = name;
        }
        w->self->cv_.notify_all();
    }

    gulong hook_ = 0;
    guint sig_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::map<const void*, Item> items_;
};

// The DTLS encoder and decoder of a connection share one DTLS connection, on which each has handlers
// that GLib drops when the element goes. Finalised on two threads at once (one element by the
// pipeline's teardown, the other by whoever held it last), that drop races the DTLS connection's own
// finalisation and GLib aborts (invalid_closure_notify). Here the receive thread is kept busy while
// the connections stop: nothing may keep a DTLS element for it past the pipeline, and what it keeps
// (the transport's receiving end) goes once it is free again, with no packet left to wake it.
TEST_F(Teardown, ElementsGoAndDtlsOnesWithTheirPipelineWhileTheReceiveThreadIsBusy) {
    // Never freed: elements the case does not look at may go after it, at the process's exit.
    Finalisations& seen = *new Finalisations;
    {
        Pair p(api);
        auto r = p.connect();
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(talk(p, random_frames(10, 50, 3)).at_b.size(), 10u); // the transports are handed over

        std::promise<void> go_on;
        std::shared_future<void> busy_until(go_on.get_future());
        rtc::RecvLoop::get().post([busy_until] { busy_until.wait(); });
        p.close();
        const bool pipelines_gone =
            seen.wait([](const auto& items) { return Finalisations::count(items, "webrtcbin", true) == 2; });
        go_on.set_value();
        ASSERT_TRUE(pipelines_gone);
    }
    const bool all_gone = seen.wait([](const auto& items) {
        return std::all_of(items.begin(), items.end(), [](const auto& i) { return i.second.gone; });
    });
    const auto items = seen.items();
    std::string kept;
    for (const auto& [_, i] : items)
        if (!i.gone)
            kept += " " + i.factory;
    ASSERT_TRUE(all_gone) << "still there:" << kept;

    EXPECT_EQ(Finalisations::count(items, "dtlsenc", true), 2u);
    EXPECT_EQ(Finalisations::count(items, "dtlsdec", true), 2u);
    std::map<const void*, std::thread::id> teardown; // per pipeline: where its webrtcbin went
    for (const auto& [_, i] : items)
        if (i.factory == "webrtcbin")
            teardown[i.pipeline] = i.thread;
    for (const auto& [_, i] : items) {
        if (i.factory != "dtlsenc" && i.factory != "dtlsdec")
            continue;
        ASSERT_TRUE(teardown.count(i.pipeline));
        EXPECT_EQ(i.thread, teardown[i.pipeline]) << i.factory << " finalised on thread " << i.thread_name;
    }
}

} // namespace
