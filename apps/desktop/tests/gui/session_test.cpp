// Real voice sessions through the window: the page creates a session at the session service and the
// program's engine joins it; a direct link from a second start brings the program into a room with a
// peer engine, the page sees the secure roster, chat goes out, and leaving ends the session.

#include <gtest/gtest.h>

#include "harness.hpp"
#include "mesh_fixture.hpp"
#include "session_room.hpp"

namespace tandrel_lib::gui_testing {
namespace {

using sorventil::UiEvent;

// Every "ui" event of the page from now on, in window.__ui.
void record_ui() {
    auto r = js("main", R"(
        window.__ui = [];
        await window.__TANDREL__.listen("ui", (e) => window.__ui.push(e));
        return true;)");
    ASSERT_TRUE(r) << r.error().message;
}

TEST(Session, CreatedOnThePageAndJoinedByTheProgramsEngine) {
    record_ui();
    // What a person does: the button of the connect screen.
    auto clicked = js("main", R"js(
        const b = Array.from(document.querySelectorAll("button")).find((e) => e.textContent.trim() === "SESSION ERSTELLEN (HOST)");
        if (!b) return false;
        b.click();
        return true;)js");
    ASSERT_TRUE(clicked) << clicked.error().message;
    ASSERT_EQ(*clicked, true);
    ASSERT_TRUE(js_wait("main", "window.__ui.some((e) => e.type === 'status' && e.connected)",
                        std::chrono::seconds(30)))
        << js("main", "return [window.__ui, document.body.innerText];")->dump();
    // The engine joined the room the service made.
    auto joined = devserver().wait_line([](const std::string& l) { return l.rfind("joined ", 0) == 0; });
    ASSERT_TRUE(joined);
    ASSERT_TRUE(js_wait("main", "window.__ui.some((e) => e.type === 'channel')"));

    auto left = js("main", "return await window.__TANDREL__.invoke('disconnect');");
    ASSERT_TRUE(left) << left.error().message;
    EXPECT_TRUE(left->is_null());
    EXPECT_TRUE(js_wait("main", "window.__ui.some((e) => e.type === 'status' && !e.connected)"));
    EXPECT_TRUE(devserver().wait_line([](const std::string& l) { return l.rfind("left ", 0) == 0; }));
}

TEST(Session, DirectLinkFromASecondStartBringsTheProgramIntoTheRoom) {
    REQUIRE_NETNS();
    auto& peer = g_room->start("peer");
    ASSERT_TRUE(peer.engine);
    record_ui();
    const std::string link =
        "tandrel://connect?ws=" + g_room->ws_url() + "&room=probe-room&name=Host&uid=host";
    auto second = run_program({link});
    ASSERT_EQ(second.status, 0) << second.stderr_text;

    // Both sides see a room of two, secure, with a link badge for the other.
    ASSERT_TRUE(g_room->all_secure({"peer"}, {"peer", "host"}, std::chrono::seconds(30)));
    ASSERT_TRUE(js_wait("main",
                        R"(window.__ui.some((e) => e.type === "roster" && e.participants.length === 2 &&
                                   e.participants.every((p) => p.secure && (p.you || p.badge))))",
                        std::chrono::seconds(30)))
        << js("main", "return window.__ui;")->dump();

    // Chat from the page reaches the peer, with the name from the link.
    auto sent =
        js("main", "return await window.__TANDREL__.invoke('send_chat', {text: 'hallo aus dem Fenster'});");
    ASSERT_TRUE(sent) << sent.error().message;
    auto chat = peer.ui.next_of<UiEvent::Chat>(std::chrono::seconds(10));
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->from, "Host");
    EXPECT_EQ(chat->text, "hallo aus dem Fenster");
    EXPECT_TRUE(save_screenshot(TANDREL_SCREENSHOT_DIR "/shell-session.png"));
    // The session stays up: the program ends with it running when the tests are done.
}

// Everything the hub took before now has reached the page: one more event after it has arrived.
void page_caught_up() {
    auto r = js("main", R"(
        window.__caughtUp = false;
        await window.__TANDREL__.listen("caught-up", () => { window.__caughtUp = true; });
        return true;)");
    ASSERT_TRUE(r) << r.error().message;
    shell().hub()->emit("caught-up", "null");
    ASSERT_TRUE(js_wait("main", "window.__caughtUp"));
}

bool joined_line(const std::string& what, const std::string& room, const std::string& user) {
    const auto line = what + " " + nlohmann::json(room).dump() + " " + nlohmann::json(user).dump();
    return devserver()
        .wait_line([&](const std::string& l) { return l == line; }, std::chrono::seconds(30))
        .has_value();
}

// A direct link while a session runs: the new engine reports connected before the old one, dropped
// only then, reports that it ended. The page must stay in the new room and send it its start commands.
TEST(Session, DirectLinkDuringASessionLeavesThePageInTheNewRoomWithItsStartCommands) {
    REQUIRE_NETNS();
    auto& peer = g_room->start("peer");
    ASSERT_TRUE(peer.engine);
    const auto link = [](const std::string& room) {
        return "tandrel://connect?ws=" + g_room->ws_url() + "&room=" + room + "&name=Host&uid=host";
    };
    record_ui();
    ASSERT_EQ(run_program({link("first-room")}).status, 0);
    ASSERT_TRUE(joined_line("joined", "first-room", "host"));
    ASSERT_TRUE(js_wait("main", "document.querySelector('.leave')", std::chrono::seconds(30)));
    // A channel of its own in the first session, which the next one is asked for on connecting.
    auto typed = js("main", R"(
        const input = document.querySelector('[aria-label="Neuer Kanal"]');
        input.value = "Raid";
        input.dispatchEvent(new Event("input", {bubbles: true}));
        input.closest("form") ? input.closest("form").requestSubmit()
                              : input.dispatchEvent(new KeyboardEvent("keydown", {key: "Enter", bubbles: true}));
        return true;)");
    ASSERT_TRUE(typed) << typed.error().message;
    ASSERT_TRUE(js_wait("main", "window.__ui.some((e) => e.type === 'channel' && e.mine === 'Raid')"))
        << js("main", "return [window.__ui, document.body.innerText];")->dump();

    ASSERT_TRUE(js("main", "window.__ui = []; return true;"));
    ASSERT_EQ(run_program({link("probe-room")}).status, 0);
    ASSERT_TRUE(joined_line("joined", "probe-room", "host"));
    ASSERT_TRUE(joined_line("left", "first-room", "host"));
    ASSERT_NO_FATAL_FAILURE(page_caught_up());

    // The page is in the new room, with the peer there ...
    EXPECT_TRUE(js_wait("main",
                        R"(document.querySelector('.leave') && window.__ui.some((e) => e.type === "roster" &&
                               e.participants.some((p) => p.user_id === "peer")))",
                        std::chrono::seconds(30)))
        << js("main", "return [window.__ui, document.body.innerText];")->dump();
    auto statuses =
        js("main", "return window.__ui.filter((e) => e.type === 'status').map((e) => e.connected);");
    ASSERT_TRUE(statuses);
    ASSERT_FALSE(statuses->empty());
    EXPECT_EQ(statuses->back(), true) << statuses->dump();
    // ... and the new engine took the channel the page asked for on connecting: the peer sees it.
    EXPECT_TRUE(js_wait("main", "window.__ui.some((e) => e.type === 'channel' && e.mine === 'Raid')"))
        << js("main", "return window.__ui;")->dump();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < end) {
        auto roster = peer.ui.next_of<UiEvent::Roster>(std::chrono::seconds(1));
        seen = roster && std::any_of(roster->participants.begin(), roster->participants.end(),
                                     [](const sorventil::Participant& p) {
                                         return p.user_id == "host" && p.channel == "Raid";
                                     });
    }
    EXPECT_TRUE(seen) << "the peer never saw the host in Raid";
    EXPECT_TRUE(
        js_wait("main", "document.querySelector('.chanchip.active')?.textContent.startsWith('Raid')"));
}

} // namespace
} // namespace tandrel_lib::gui_testing
