// Windows and events of the real program: the overlay window operations, events between windows,
// 10 000 engine notifications from eight threads, direct links from a second start and from the
// desktop, the clipboard, a screenshot, and the end on SIGTERM.

#include <signal.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "x11_probe.hpp"

namespace tandrel_lib::gui_testing {
namespace {

// A JavaScript object literal with unquoted keys, not JSON: it is pasted into the script text
// below.
const char* kOverlayOptions = R"({url: "index.html", title: "tandrel Overlay", width: 224, height: 52,
    transparent: true, decorations: false, alwaysOnTop: true, skipTaskbar: true, resizable: false,
    focus: false, shadow: false, visible: false})";

// Follows one overlay from creation to closing. The steps build on each other, so those whose
// failure would make the rest meaningless use ASSERT.
TEST(Windows, OverlayIsCreatedPlacedShownAndClosed) {
    // The script is joined from three pieces with the options in the middle. "fail" gives the
    // rejection text, or "resolved" when a call that should fail went through.
    auto r = js("main", std::string(R"(
        const w = window.__TANDREL__.window;
        const fail = (p) => p.then(() => "resolved", (e) => e.message);
        const before = await w.exists("overlay");
        await w.create("overlay", )") +
                            kOverlayOptions + R"();
        return {before, after: await w.exists("overlay"),
                again: await fail(w.create("overlay", {})),
                bad: await fail(w.create("other", {url: "https://example.com/"})),
                missing: await fail(w.setSize("nobody", 1, 1))};)");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["before"], false);
    EXPECT_EQ((*r)["after"], true);
    // A label stays taken while its window exists, so a second create is refused even with empty
    // options.
    EXPECT_EQ((*r)["again"], "a window with the label overlay exists already");
    EXPECT_EQ((*r)["bad"], "a window can only show a page of the program");
    EXPECT_EQ((*r)["missing"], "no window with the label nobody");

    // Plain values, copied out on the GUI thread, so that no GTK object is used on the test
    // thread.
    struct State {
        bool visible, decorated, skip, above_hint;
    };
    // above_hint is filled from the inverse of focus-on-map: true means that the window does not
    // ask for focus when it appears.
    auto state = on_gui([] {
        GtkWindow* w = shell().gtk_window("overlay");
        return State{bool(gtk_widget_get_visible(GTK_WIDGET(w))), bool(gtk_window_get_decorated(w)),
                     bool(gtk_window_get_skip_taskbar_hint(w)), !gtk_window_get_focus_on_map(w)};
    });
    EXPECT_FALSE(state.visible) << "created hidden";
    EXPECT_FALSE(state.decorated);
    EXPECT_TRUE(state.skip);
    EXPECT_TRUE(state.above_hint) << "not focused when shown";

    // create may return before the overlay's page has loaded, so scripts for it wait until the
    // document is complete and the bridge is present. The lambda that describes the page runs only
    // when the wait has failed.
    ASSERT_TRUE(js_wait("overlay", "document.readyState === 'complete' && window.__TANDREL__")) << [] {
        auto r = js("overlay", "return location.href + ' ' + document.readyState;");
        return r ? r->dump() : r.error().message;
    }();
    auto label = js("overlay", "return window.__TANDREL__.label;");
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, "overlay");

    // The monitor size is divided by its scale factor before the window size and a margin of 24
    // are taken off. With 1280 x 1024 at scale 1 that gives x = 1280 - 288 - 24 = 968 and y = 1024
    // - 64 - 24 = 936.
    auto placed = js("main", R"(
        const w = window.__TANDREL__.window;
        await w.setSize("overlay", 288, 64);
        const m = await window.__TANDREL__.currentMonitor();
        await w.setPosition("overlay", m.width / m.scaleFactor - 288 - 24, m.height / m.scaleFactor - 64 - 24);
        await w.setAlwaysOnTop("overlay", true);
        await w.setIgnoreCursorEvents("overlay", true);
        await w.show("overlay");
        return m;)");
    ASSERT_TRUE(placed) << placed.error().message;
    // The exact values tie this test to an X display of 1280 x 1024 with scale 1; the position
    // check below uses the same numbers.
    EXPECT_EQ(*placed,
              nlohmann::json({{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 1024}, {"scaleFactor", 1}}));

    // Mapped at its place and size, letting the pointer through (an empty input shape).
    bool ok = false;
    // Placing and mapping a window on X11 takes effect some time after the calls, so the state is
    // polled: up to 200 tries with 20 ms between them, about 4 seconds.
    for (int i = 0; i < 200 && !ok; ++i) {
        ok = on_gui([] {
            GtkWindow* w = shell().gtk_window("overlay");
            int x = 0, y = 0, width = 0, height = 0;
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
            // Before the window is realized there is no GdkWindow to ask, which counts as "not
            // yet".
            if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(w)))
                return false;
            gdk_window_get_root_origin(gdk, &x, &y);
            gtk_window_get_size(w, &width, &height);
            return x == 1280 - 288 - 24 && y == 1024 - 64 - 24 && width == 288 && height == 64 &&
                   x_fixed_size(gdk, 288, 64);
        });
        if (!ok)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ok) << "the overlay is not where it was put";
    auto rects = on_gui(
        [] { return x_input_rectangles(gtk_widget_get_window(GTK_WIDGET(shell().gtk_window("overlay")))); });
    EXPECT_EQ(rects, 0) << "the overlay still takes pointer input";

    // Events: to one window by label, and to every window.
    auto listening = js("overlay", R"(
        window.__got = [];
        await window.__TANDREL__.listen("overlay-update", (p) => window.__got.push(p));
        await window.__TANDREL__.listen("to-all", (p) => window.__got.push(p));
        return true;)");
    ASSERT_TRUE(listening) << listening.error().message;
    // The sender listens to "to-all" as well, to show that emit includes the window it came from.
    // The send to an unknown label must reject and not vanish silently.
    auto sent = js("main", R"(
        const b = window.__TANDREL__;
        window.__mine = [];
        await b.listen("to-all", (p) => window.__mine.push(p));
        await b.emitTo("overlay", "overlay-update", {channel: "Funk 2", size: "l"});
        await b.emit("to-all", 7);
        return await b.emitTo("nobody", "x", 1).then(() => "resolved", (e) => e.message);)");
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(*sent, "no window with the label nobody");
    // The page in the main window answers the overlay's own "overlay-ready" with an update of its
    // own, so only ours are looked for, in their order.
    const char* ours = R"(JSON.stringify(window.__got.filter((p) => p === 7 || p.channel === "Funk 2")) ===
                         '[{"channel":"Funk 2","size":"l"},7]')";
    EXPECT_TRUE(js_wait("overlay", ours)) << js("overlay", "return window.__got;")->dump();
    // Exactly one: the sender got its own broadcast, and got it once.
    ASSERT_TRUE(js_wait("main", "window.__mine.length === 1"));

    // The second close finds the label gone and must reject, which also shows that the first one
    // had finished by the time it resolved.
    auto closed = js("main", R"(
        const w = window.__TANDREL__.window;
        await w.close("overlay");
        return {exists: await w.exists("overlay"),
                again: await w.close("overlay").then(() => "resolved", (e) => e.message)};)");
    ASSERT_TRUE(closed) << closed.error().message;
    EXPECT_EQ((*closed)["exists"], false);
    EXPECT_EQ((*closed)["again"], "no window with the label overlay");
    EXPECT_NE(on_gui([] { return shell().find("main"); }), nullptr)
        << "closing the overlay leaves the program running";
}

// Only the main window and the overlay get the bridge: a page in a window of any other label can
// neither run commands nor steer windows.
TEST(Windows, AWindowOfAnotherLabelGetsNoBridge) {
    auto made =
        js("main", "await window.__TANDREL__.window.create('helper', {url: 'index.html'}); return true;");
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE(js_wait("helper", "document.readyState === 'complete'"));
    auto seen = js("helper", R"(
        const h = (window.webkit && window.webkit.messageHandlers) || {};
        return {bridge: typeof window.__TANDREL__, invoke: typeof h.tandrelInvoke,
                platform: typeof h.tandrelPlatform};)");
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(*seen,
              nlohmann::json({{"bridge", "undefined"}, {"invoke", "undefined"}, {"platform", "undefined"}}));
    ASSERT_TRUE(js("main", "await window.__TANDREL__.window.close('helper'); return true;"));
}

TEST(Windows, ManyEventsFromEightThreadsArriveInOrderWithoutBlockingTheSenders) {
    // Only log events are collected, because other "ui" events may arrive in between and would
    // upset the count.
    ASSERT_TRUE(js("main", R"(
        window.__ev = [];
        await window.__TANDREL__.listen("ui", (e) => { if (e.type === "log") window.__ev.push(e.text); });
        return true;)"));
    // 8 x 1250 = 10 000, the total that the page script and the checks below use as a literal.
    constexpr int kThreads = 8, kEach = 1250;
    auto sink = make_sink(shell().hub());
    // The GUI thread is kept busy until every sender has finished: a sender that waited for the GUI
    // would never finish, and the GUI would give up waiting.
    std::promise<void> gui_blocked, senders_done;
    auto done = senders_done.get_future();
    bool finished_while_blocked = false;
    // on_gui waits for its job to finish, so the blocking job needs a thread of its own; called
    // from here it would keep the senders from being started.
    std::thread blocker([&] {
        on_gui([&] {
            gui_blocked.set_value();
            finished_while_blocked = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        });
    });
    // The senders start only once the GUI thread is known to be busy, otherwise some events could
    // slip through before the block.
    gui_blocked.get_future().wait();
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                sink(sorventil::UiEvent::Log{std::to_string(t) + ":" + std::to_string(i)});
        });
    for (auto& s : senders)
        s.join();
    // Must come after the joins and before blocker.join(): it releases the GUI thread, which would
    // otherwise sit out its 20 seconds and report a failure.
    senders_done.set_value();
    blocker.join();
    EXPECT_TRUE(finished_while_blocked) << "the senders waited for the busy GUI thread";
    // The page can receive the events only now that the GUI thread is free again.
    ASSERT_TRUE(js_wait("main", "window.__ev.length >= 10000", std::chrono::seconds(30)));
    // Threads may interleave, but the numbers of one thread must run 0, 1, 2 and so on. For "3:5"
    // the script expects next[3] to be 5 and then sets it to 6; after a gap it continues from the
    // number it saw, so one gap counts once.
    auto order = js("main", R"(
        const next = new Array(8).fill(0);
        let bad = 0;
        for (const t of window.__ev) {
            const [a, b] = t.split(":").map(Number);
            if (b !== next[a]) bad++;
            next[a] = b + 1;
        }
        return {bad, total: window.__ev.length, next};)");
    ASSERT_TRUE(order) << order.error().message;
    EXPECT_EQ((*order)["bad"], 0);
    // Together with the order check this rules out lost and repeated events.
    EXPECT_EQ((*order)["total"], 10000);
}

TEST(DirectLinks, SecondStartHandsItsLinkToTheRunningProgramWithoutRaisingIt) {
    ASSERT_TRUE(js("main", R"(
        window.__links = [];
        await window.__TANDREL__.listen("deeplink", (u) => window.__links.push(u));
        return true;)"));
    // A window above the main window: a raise of the main window would put it on top.
    GtkWidget* cover = on_gui([] {
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(w), 200, 200);
        gtk_widget_show_all(w);
        return w;
    });
    // Window ids are plain numbers, so after being read on the GUI thread they can be compared
    // here.
    const auto main_xid =
        on_gui([] { return x_id(gtk_widget_get_window(GTK_WIDGET(shell().gtk_window("main")))); });
    const auto cover_xid = on_gui([&] { return x_id(gtk_widget_get_window(cover)); });
    // A window that is not in the list gets the index one past the end.
    auto index_of = [](const std::vector<std::uint64_t>& v, std::uint64_t w) {
        return std::find(v.begin(), v.end(), w) - v.begin();
    };
    auto stacking = [] { return on_gui([] { return x_stacking(); }); };
    const auto before = stacking();
    // The list runs from bottom to top, so the cover must have the larger index before the second
    // start for the later comparison to mean anything.
    ASSERT_LT(index_of(before, main_xid), index_of(before, cover_xid));
    // Puts a marker into the pending slot, so that a second start writing its own link there would
    // be noticed. The page shares this slot, hence the mutex.
    on_gui([] {
        std::lock_guard lk(pending_deeplink().mutex);
        pending_deeplink().value = "tandrel://kept";
    });

    // The percent signs must survive: the page has to receive the link exactly as it was typed,
    // with %C3%A4 not decoded.
    const std::string link = "vorlantix://join?ws=wss%3A%2F%2Fh.example%2Fws&room=r9&name=B%C3%A4r";
    // The link stands between an option and another link, so this also checks that options are
    // skipped and that only the first link is handed over.
    auto second = run_program({"--flag", link, "tandrel://not-this-one"});
    EXPECT_EQ(second.status, 0) << second.stderr_text;
    ASSERT_TRUE(js_wait("main", "window.__links.length === 1"));
    EXPECT_EQ(*js("main", "return window.__links[0];"), link);

    // Nothing at all for a start without a link.
    auto plain = run_program({});
    EXPECT_EQ(plain.status, 0) << plain.stderr_text;
    // An event that should not come can only be ruled out by waiting a while for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(*js("main", "return window.__links.length;"), 1);

    const auto after = stacking();
    EXPECT_LT(index_of(after, main_xid), index_of(after, cover_xid)) << "the main window was raised";
    EXPECT_EQ(on_gui([] { return shell().find("main") != nullptr; }), true);
    // The page may take the pending link at any time; the second start must not have put its own there.
    const auto pending = on_gui([] {
        std::lock_guard lk(pending_deeplink().mutex);
        return pending_deeplink().value;
    });
    // An empty slot passes, as the page may have taken the marker. The message dereferences the
    // value only on failure, and then there is one.
    EXPECT_TRUE(!pending || *pending == "tandrel://kept") << *pending;
    // Removes the cover and empties the slot, so that later tests do not find anything left over
    // from this one.
    on_gui([&] {
        gtk_widget_destroy(cover);
        std::lock_guard lk(pending_deeplink().mutex);
        pending_deeplink().value.reset();
    });
}

// A process argument need not be UTF-8: the running program goes on, the page gets the link with
// replacement characters (which it then refuses as a link), and the later start ends with 0.
TEST(DirectLinks, SecondStartWithALinkThatIsNotUtf8LeavesTheProgramRunning) {
    ASSERT_TRUE(js("main", R"(
        window.__raw = [];
        await window.__TANDREL__.listen("deeplink", (u) => window.__raw.push(u));
        return true;)"));
    auto second = run_program({"tandrel://connect?room=\xff\xfe"});
    EXPECT_EQ(second.status, 0) << second.stderr_text;
    ASSERT_TRUE(js_wait("main", "window.__raw.length === 1"));
    EXPECT_EQ(*js("main", "return window.__raw[0];"), "tandrel://connect?room=\uFFFD\uFFFD");
    EXPECT_EQ(*js("main", "return 1 + 1;"), 2) << "the program still answers";
}

TEST(DirectLinks, UrlsOpenedByTheDesktopArriveAsOneEvent) {
    ASSERT_TRUE(js("main", R"(
        window.__opened = [];
        await window.__TANDREL__.listen("deeplink", (u) => window.__opened.push(u));
        return true;)"));
    // From this thread: the program answers the call on its GUI thread.
    auto open = [](std::vector<const char*> uris) {
        GApplication* app = G_APPLICATION(shell().application());
        GVariantBuilder b;
        // The call takes the list of links and a dictionary of platform data; the null given for
        // the latter makes an empty dictionary.
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        for (auto* u : uris)
            g_variant_builder_add(&b, "s", u);
        GError* err = nullptr;
        // Blocks for up to 5 seconds until the program answers. On the GUI thread it would wait
        // for a reply that the same thread has to send.
        GVariant* r = g_dbus_connection_call_sync(
            g_application_get_dbus_connection(app), g_application_get_application_id(app),
            g_application_get_dbus_object_path(app), "org.freedesktop.Application", "Open",
            g_variant_new("(asa{sv})", &b, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        if (r)
            g_variant_unref(r);
        EXPECT_EQ(err, nullptr) << (err ? err->message : "");
        g_clear_error(&err);
    };
    // An empty list must cause no event, and a list of two must deliver only its first link, so
    // the page should have seen exactly one event after both calls.
    open({});
    open({"tandrel://connect?ws=wss://a.example/ws&room=one", "tandrel://connect?room=two"});
    ASSERT_TRUE(js_wait("main", "window.__opened.length === 1"));
    // Leaves time for a surplus event to show up before the whole list is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(*js("main", "return window.__opened;"),
              nlohmann::json::array({"tandrel://connect?ws=wss://a.example/ws&room=one"}));
}

TEST(DirectLinks, BothSchemesLeadToTheProgramForTheUser) {
    const std::string id = shell().settings().app_id + ".desktop";
    const std::string entry = std::string(g_get_user_data_dir()) + "/applications/" + id;
    // Registered once the window is up.
    std::string handlers[2];
    // Up to 500 rounds with 20 ms between them, about 10 seconds, ending early once both schemes
    // name this program's desktop entry.
    for (int i = 0; i < 500; ++i) {
        for (int k = 0; k < 2; ++k) {
            GAppInfo* info = g_app_info_get_default_for_uri_scheme(k == 0 ? "tandrel" : "vorlantix");
            // There may be no handler, or one without an id; both become an empty string. The id
            // belongs to info, so it is copied before info is released.
            handlers[k] = info && g_app_info_get_id(info) ? g_app_info_get_id(info) : "";
            if (info)
                g_object_unref(info);
        }
        if (handlers[0] == id && handlers[1] == id)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(handlers[0], id);
    EXPECT_EQ(handlers[1], id);
    gchar* text = nullptr;
    ASSERT_TRUE(g_file_get_contents(entry.c_str(), &text, nullptr, nullptr)) << entry;
    const std::string content(text);
    g_free(text);
    // The program runs inside the test binary, so the entry must name this executable.
    GText self(g_file_read_link("/proc/self/exe", nullptr));
    // The newlines on both sides make the match cover a complete line. The path is quoted, and %u
    // is where the desktop puts the link.
    EXPECT_NE(content.find("\nExec=\"" + std::string(self.get()) + "\" %u\n"), std::string::npos) << content;
    EXPECT_NE(content.find("\nMimeType=x-scheme-handler/tandrel;x-scheme-handler/vorlantix;\n"),
              std::string::npos);
    EXPECT_TRUE(
        g_file_test((std::string(g_get_user_data_dir()) + "/icons/hicolor/256x256/apps/tandrel.png").c_str(),
                    G_FILE_TEST_IS_REGULAR));
}

TEST(Windows, ClipboardVersionAndScreenshot) {
    // The doubled backslash reaches JavaScript as \n, so the clipboard gets a real line break; the
    // dash and the umlaut check that text beyond ASCII survives.
    auto r = js("main", "await window.__TANDREL__.clipboardWrite('Link\\nPIN: 123456 – ä'); return true;");
    ASSERT_TRUE(r) << r.error().message;
    auto text = on_gui([] {
        // Returns a newly allocated string, or null when the clipboard holds no text; GText frees
        // it.
        GText t(gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD)));
        return std::string(t ? t.get() : "");
    });
    EXPECT_EQ(text, "Link\nPIN: 123456 – ä");

    // The window as a person sees it; the picture is kept in the build folder.
    EXPECT_TRUE(save_screenshot(TANDREL_SCREENSHOT_DIR "/shell-window.png"));
}

// Without a display the start fails like any other failed start, with its reason.
TEST(Process, ADisplayThatCannotBeOpenedIsAFailedStart) {
    // A program of its own, so that it does not hand over to this one; no X server has this number.
    const auto run = run_program({}, {"TANDREL_APP_ID=example.tandrel.nodisplay", "DISPLAY=:65533"});
    EXPECT_EQ(run.status, 101) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("tandrel: cannot open the display \":65533\""), std::string::npos)
        << run.stderr_text;
}

TEST(Process, SigtermEndsTheProgramCleanly) {
    // A program of its own (another application id, so it does not hand over to this one).
    const std::string id = "example.tandrel.sigterm";
    // Only the application id is replaced; the server addresses and other settings that the
    // harness put into the environment are inherited.
    const auto program = start_program({}, {"TANDREL_APP_ID=" + id});
    ASSERT_GT(program.pid, 0);
    // Up once its name is on the bus and its window is mapped.
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        up = [&] {
            // Asks the bus through the connection of the program in this process whether the
            // child's id has an owner yet. A call that fails leaves "has" at FALSE and counts as
            // "not up yet".
            GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell().application()));
            GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", id.c_str()), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            gboolean has = FALSE;
            if (r) {
                g_variant_get(r, "(b)", &has);
                g_variant_unref(r);
            }
            return bool(has);
        }();
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(up);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // its page loads meanwhile
    ASSERT_EQ(kill(program.pid, SIGTERM), 0);
    const auto run = wait_program(program, std::chrono::seconds(10));
    // Zero means that the program handled the signal and left in order; if SIGTERM itself had
    // ended it, this would be 128 + 15 = 143.
    EXPECT_EQ(run.status, 0) << "128 + n: ended by signal n; -1: still running 10 s after SIGTERM";
    // GLib marks its critical messages with this word, so an untidy shutdown shows here even when
    // the exit status is 0.
    EXPECT_EQ(run.stderr_text.find("CRITICAL"), std::string::npos) << run.stderr_text;
}

} // namespace
} // namespace tandrel_lib::gui_testing
