// The settings the page shows against what the program does with them: key captures that end, and a
// new session that gets the volumes and the microphone test the page shows.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace tandrel_lib::gui_testing {
namespace {

using sorventil::UiEvent;

// Clicks the first button (in the order of the page) whose text is `text`; false when there is none.
bool click(const std::string& text) {
    auto r =
        js("main",
           "const b = Array.from(document.querySelectorAll('button')).find((e) => e.textContent.trim() === " +
               nlohmann::json(text).dump() + "); if (!b) return false; b.click(); return true;");
    return r && *r == true;
}

// A key pressed and released on the keyboard, as GTK hands it to the main window whose web view has
// the focus.
void press(guint keyval, GdkModifierType mods = GdkModifierType(0)) {
    on_gui([&] {
        GtkWidget* view = GTK_WIDGET(shell().web_view("main"));
        gtk_widget_grab_focus(view);
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(shell().gtk_window("main")));
        GdkDisplay* display = gdk_window_get_display(window);
        GdkKeymapKey* keys = nullptr;
        gint n = 0;
        gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
        const guint16 hardware = n > 0 ? guint16(keys[0].keycode) : 0;
        g_free(keys);
        for (auto type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* ev = gdk_event_new(type);
            ev->key.window = GDK_WINDOW(g_object_ref(window));
            ev->key.send_event = FALSE;
            ev->key.time = GDK_CURRENT_TIME;
            ev->key.state = mods;
            ev->key.keyval = keyval;
            ev->key.hardware_keycode = hardware;
            gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
            gtk_main_do_event(ev);
            gdk_event_free(ev);
        }
    });
}

nlohmann::json fields() {
    auto r = js("main",
                R"(return {fields: Array.from(document.querySelectorAll(".keyfield"), (f) => f.textContent),
                                    disabled: Array.from(document.querySelectorAll(".keyrow button")).filter((b) => b.disabled).length,
                                    open: !!document.querySelector(".settings")};)");
    return r ? *r : nlohmann::json();
}

std::optional<std::string> ptt_key(std::size_t slot) {
    auto& store = ptt_bindings();
    std::lock_guard lk(store.mutex);
    return store.value[slot];
}

TEST(KeyCapture, EndsWithEscapeASecondClickOrClosingAndAKeyIsBound) {
    ASSERT_TRUE(click("⚙"));
    ASSERT_TRUE(js_wait("main", "document.querySelector('.settings')"));
    const nlohmann::json idle = {
        {"fields", {"F8", "— (optionale 2. Taste)"}}, {"disabled", 0}, {"open", true}};
    ASSERT_EQ(fields(), idle);
    const std::string prompt = "Drücke Taste / Maus / Gamepad…";
    const std::string waiting_expr =
        "document.querySelector('.keyfield').textContent === " + nlohmann::json(prompt).dump();
    const std::string idle_expr =
        "document.querySelector('.keyfield').textContent === 'F8' && "
        "!Array.from(document.querySelectorAll('.keyrow button')).some((b) => b.disabled)";

    // Escape from the keyboard ends the capture; the dialog stays.
    ASSERT_TRUE(click("Neu belegen"));
    ASSERT_TRUE(js_wait("main", waiting_expr)) << fields().dump();
    EXPECT_EQ(fields()["disabled"], 1) << "the other push-to-talk button";
    press(GDK_KEY_Escape);
    EXPECT_TRUE(js_wait("main", idle_expr)) << fields().dump();
    EXPECT_EQ(fields(), idle);

    // A second click on its button.
    ASSERT_TRUE(click("Neu belegen"));
    ASSERT_TRUE(js_wait("main", waiting_expr));
    ASSERT_TRUE(click("Abbrechen")) << fields().dump();
    EXPECT_TRUE(js_wait("main", idle_expr)) << fields().dump();

    // Closing the dialog; it opens again without a capture.
    ASSERT_TRUE(click("Neu belegen"));
    ASSERT_TRUE(js_wait("main", waiting_expr));
    ASSERT_TRUE(click("×"));
    ASSERT_TRUE(js_wait("main", "!document.querySelector('.settings')"));
    ASSERT_TRUE(click("⚙"));
    ASSERT_TRUE(js_wait("main", "document.querySelector('.settings')"));
    EXPECT_EQ(fields(), idle);

    // A key pressed while the capture runs becomes the push-to-talk key, in the program's store too.
    ASSERT_TRUE(click("2. Taste"));
    ASSERT_TRUE(js_wait("main", "document.querySelectorAll('.keyfield')[1].textContent === " +
                                    nlohmann::json(prompt).dump()));
    press(GDK_KEY_T, GDK_SHIFT_MASK);
    ASSERT_TRUE(js_wait("main", "document.querySelectorAll('.keyfield')[1].textContent === 'Shift + T'"))
        << fields().dump();
    EXPECT_EQ(fields()["disabled"], 0);
    EXPECT_EQ(ptt_key(1), "Shift+KeyT");
    auto stored = js("main", "return localStorage.getItem('wk.ptt2');");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "Shift+KeyT");
    ASSERT_TRUE(click("×"));
}

// A session through a direct link, as the shell hands one to the page, with the hand-made engine.
void start_session(const std::string& room, std::size_t sessions_before) {
    // The page listens for direct links once its start has run, which shows the version.
    ASSERT_TRUE(
        js_wait("main", "document.body.textContent.includes(" + nlohmann::json(kVersion).dump() + ")"));
    shell().emit("deeplink", nlohmann::json("tandrel://connect?ws=ws%3A%2F%2F127.0.0.1%3A1%2Fws&room=" +
                                            room + "&uid=me&name=Me")
                                 .dump());
    ASSERT_TRUE(js_wait("main", "document.querySelector('.leave')"))
        << js("main", "return document.body.innerText;")->dump();
    ASSERT_EQ(hand_sessions().size(), sessions_before + 1);
}

// Polls `pred` until it holds.
template <class P> bool eventually(P pred, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(SessionSettings, ANewSessionPlaysAtTheVolumesAndWithTheMicrophoneTestThePageShows) {
    const auto before = hand_sessions().size();
    ASSERT_NO_FATAL_FAILURE(start_session("first", before));
    auto first = hand_sessions().back();
    first.sink(
        UiEvent::Roster{{sorventil::Participant{"me", "Me", true, std::nullopt, false, "Funk 1", true},
                         sorventil::Participant{"bob", "Bob", false, "DIREKT", false, "Funk 1", true}}});
    ASSERT_TRUE(js_wait("main", "document.querySelector('[aria-label=\"Lautstärke Bob\"]')"));
    auto slid = js("main", R"(
        for (const [label, value] of [["Gesamtlautstärke", 40], ["Lautstärke Bob", 150]]) {
            const s = document.querySelector(`[aria-label="${label}"]`);
            s.value = String(value);
            s.dispatchEvent(new Event("input", {bubbles: true}));
        }
        return true;)");
    ASSERT_TRUE(slid) << slid.error().message;
    ASSERT_TRUE(eventually(
        [&] { return first.gains->master_gain() == 0.4f && first.gains->peer_gain("bob") == 1.5f; }));

    // Leaving; the microphone test is switched on while no session runs.
    ASSERT_TRUE(click("Verlassen"));
    ASSERT_TRUE(js_wait("main", "!document.querySelector('.leave')"));
    ASSERT_TRUE(click("⚙"));
    ASSERT_TRUE(click("▶ Eigenwiedergabe"));
    ASSERT_TRUE(js_wait(
        "main",
        "Array.from(document.querySelectorAll('button')).some((b) => b.textContent === '■ Test stoppen')"));
    ASSERT_TRUE(click("×"));

    ASSERT_NO_FATAL_FAILURE(start_session("second", before + 1));
    auto second = hand_sessions().back();
    auto shown = js("main", R"(return [document.querySelector(".master .val").textContent];)");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, nlohmann::json::array({"40%"}));
    EXPECT_TRUE(eventually([&] {
        return second.gains->master_gain() == 0.4f && second.gains->peer_gain("bob") == 1.5f &&
               second.monitor->load();
    })) << "master "
        << second.gains->master_gain() << ", bob " << second.gains->peer_gain("bob") << ", monitor "
        << second.monitor->load();
    EXPECT_TRUE(click("Verlassen"));
    EXPECT_TRUE(js_wait("main", "!document.querySelector('.leave')"));
}

} // namespace
} // namespace tandrel_lib::gui_testing
