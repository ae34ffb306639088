// The page in the real window: served from the embedded files under the program's scheme with its
// security policy, its bridge, commands and their errors, and the environment the program set.

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <gtest/gtest.h>

#include "assets.hpp"
#include "checks.hpp"
#include "harness.hpp"

namespace tandrel_lib::gui_testing {
namespace {

namespace fs = std::filesystem;

// The result is lower-case hex with two digits per byte, the same form that the page builds with
// toString(16).padStart(2, "0"), so the two digests can be compared as plain strings.
std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::ostringstream os;
    // The width set by setw lasts for one output only, so it is set again for each byte. The cast
    // to int makes the stream print a number instead of a character: a byte of 10 becomes "0a".
    for (unsigned i = 0; i < len; ++i)
        os << std::hex << std::setw(2) << std::setfill('0') << int(md[i]);
    return os.str();
}

// Binary mode keeps the bytes as they are on disk, which the digest depends on. A file that can't
// be opened reads as an empty string, with no exception.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A JSON string literal, quotes and escapes included. It can be pasted into a script as a
// JavaScript string, and it also equals the raw JSON text of a command's string reply.
std::string quoted(const std::string& s) {
    return nlohmann::json(s).dump();
}

TEST(Page, ServedFromTheEmbeddedFilesWithTheirHeaders) {
    auto page =
        js("main", "return {title: document.title, url: location.href, bridge: typeof window.__TANDREL__};");
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ((*page)["title"], "tandrel");
    EXPECT_EQ((*page)["url"], std::string(kAppOrigin) + "/index.html");
    EXPECT_EQ((*page)["bridge"], "object");

    std::size_t files = 0;
    // The build directory is the reference: each regular file in it must be served. A served file
    // that isn't in the directory would go unnoticed here.
    for (const auto& entry : fs::recursive_directory_iterator(TANDREL_PAGE_DIR)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        // The request path is the file's place below the page directory, with forward slashes:
        // assets/app.js in that directory becomes "/assets/app.js".
        const auto path = "/" + fs::relative(entry.path(), TANDREL_PAGE_DIR).generic_string();
        // The page hashes the body itself, so only a short hex string has to come back as JSON,
        // whatever the file holds. crypto.subtle exists only in a secure context, so this step
        // also needs the program's scheme to count as one.
        auto r = js("main", "const r = await fetch(" + quoted(path) + R"();
            const bytes = new Uint8Array(await r.arrayBuffer());
            const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
            return {status: r.status, type: r.headers.get("content-type"),
                    csp: r.headers.get("content-security-policy"),
                    sha: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("")};)");
        ASSERT_TRUE(r) << path << ": " << r.error().message;
        EXPECT_EQ((*r)["status"], 200) << path;
        EXPECT_EQ((*r)["type"], std::string(content_type(path))) << path;
        // Each file must carry the policy, not just the HTML page, and it must be the one built
        // from the settings in use.
        EXPECT_EQ((*r)["csp"], content_security_policy(shell().settings())) << path;
        EXPECT_EQ((*r)["sha"], sha256_hex(read_all(entry.path()))) << path << " differs from the built file";
    }
    // An empty page directory would let the loop pass without checking anything.
    EXPECT_GT(files, 1u);
    auto missing = js("main", "const r = await fetch('/assets/not-there.js'); return r.status;");
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_EQ(*missing, 404);
}

TEST(Page, InlineScriptsAndEvalAreBlocked) {
    // The listener is added before the script element, because the violation event is delivered
    // later and isn't repeated; the 200 ms pause gives it time to arrive. evalRan ends as true if
    // eval worked, or as "threw " plus the error's name.
    auto r = js("main", R"(
        const violations = [];
        document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
        const s = document.createElement("script");
        s.textContent = "window.__inlineRan = true;";
        document.body.appendChild(s);
        let evalRan = false;
        try { evalRan = eval("true"); } catch (e) { evalRan = "threw " + e.name; }
        await new Promise((done) => setTimeout(done, 200));
        return {inline: window.__inlineRan === true, evalRan, violations};)");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["inline"], false);
    EXPECT_EQ((*r)["evalRan"], "threw EvalError");
    ASSERT_GE((*r)["violations"].size(), 1u) << r->dump();
    // rfind with position 0 is a prefix test, so the more specific "script-src-elem" is accepted
    // as well as "script-src".
    EXPECT_EQ((*r)["violations"][0].get<std::string>().rfind("script-src", 0), 0u) << r->dump();
}

TEST(Page, CommandsReplyAndFailingCommandsRejectWithTheirText) {
    // `fail` turns either outcome into text: a command that wrongly succeeds gives "resolved ...",
    // and a rejection with something other than an Error gets a prefix, so neither can equal the
    // expected message. Calls without `fail` must succeed, or the whole script rejects and `r`
    // holds the error.
    auto r = js("main", R"(
        const b = window.__TANDREL__;
        const fail = (p) => p.then((v) => "resolved " + JSON.stringify(v), (e) => (e instanceof Error ? "" : "not an Error: ") + e.message);
        return {
            store: await b.invoke("is_store_build"),
            devices: await b.invoke("list_audio_devices"),
            channel: await fail(b.invoke("set_channel", {name: " "})),
            unknown: await fail(b.invoke("no_such_command")),
            missing: await fail(b.invoke("set_master_volume")),
            nullArgs: await b.invoke("toggle_transmit", null),
            selfcheck: await fail(b.invoke("net_selfcheck", {server: "ws://example.com/ws"})),
            room: await fail(b.invoke("connect", {server: "wss://h/ws", room: "a b", userId: "u", name: "n"})),
            answer: await fail(b.invoke("serverless_accept_answer", {code: "x"})),
        };)");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["store"], false);
    EXPECT_TRUE((*r)["devices"].is_array());
    EXPECT_EQ((*r)["devices"].size(), 2u);
    EXPECT_EQ((*r)["channel"], std::string(kBadChannel));
    EXPECT_EQ((*r)["unknown"], "unknown command no_such_command");
    EXPECT_EQ((*r)["missing"], "command set_master_volume: missing required key volume");
    EXPECT_TRUE((*r)["nullArgs"].is_null());
    EXPECT_EQ((*r)["selfcheck"], std::string(kBadSelfcheckServer));
    EXPECT_EQ((*r)["room"], std::string(kBadRoom));
    EXPECT_EQ((*r)["answer"], "keine offene Serverless-Sitzung");
}

TEST(Page, ConnectRepliesOnTheGuiThreadAndTheSessionsEventsArrive) {
    // Listening starts before connect so that the first status event can't be missed. The pause
    // lets events arrive that come after the reply, and stop() runs before disconnect so that the
    // events of leaving stay out of `seen`.
    auto r = js("main", R"(
        const b = window.__TANDREL__;
        const seen = [];
        const stop = await b.listen("ui", (e) => seen.push(e));
        const reply = await b.invoke("connect", {server: " ws://127.0.0.1:1/ws ", room: "r2", userId: "me.1",
                                                 name: "Me", token: null, relayEnabled: true});
        await new Promise((done) => setTimeout(done, 100));
        stop();
        await b.invoke("disconnect");
        return {reply, seen};)");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE((*r)["reply"].is_null());
    ASSERT_GE((*r)["seen"].size(), 1u) << r->dump();
    EXPECT_EQ((*r)["seen"][0],
              nlohmann::json({{"type", "status"}, {"connected", true}, {"transmitting", false}}));
    // Other tests may have connected too, so only the latest start is looked at. Its server has
    // lost the spaces that the page sent around the address.
    auto starts = engine_starts();
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(nlohmann::json::parse(starts.back())["server"], "ws://127.0.0.1:1/ws");
}

// The program's own serverless session: without audio devices its start fails with the device
// layer's reason, and the slot stays empty.
TEST(Page, ServerlessOfferWithoutAudioDevicesFailsAndLeavesNoSession) {
    // The properties are evaluated in order, so the answer is sent only after the offer has
    // failed; a session left behind by the offer would change the second message.
    auto r = js("main", R"(
        const b = window.__TANDREL__;
        const fail = (p) => p.then((v) => "resolved " + JSON.stringify(v), (e) => e.message);
        return {offer: await fail(b.invoke("serverless_offer", {name: "Ann"})),
                answer: await fail(b.invoke("serverless_accept_answer", {code: "AAAA"}))};)",
                std::chrono::seconds(30));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["offer"], "Input-Device: kein Default-Input") << r->dump();
    EXPECT_EQ((*r)["answer"], "keine offene Serverless-Sitzung");
}

// Taking the link uses it up, so the test reads the two replies recorded at set-up instead of
// asking again. They are raw JSON: the first is the link in quotes, the second the bare word null.
TEST(Page, PendingDeeplinkIsTheFirstStartLinkOnce) {
    const auto& s = start_record();
    ASSERT_EQ(s.pending_replies.size(), 2u);
    EXPECT_EQ(s.pending_replies[0], quoted(s.args[2]));
    EXPECT_EQ(s.pending_replies[1], "null");
}

// The program runs in this process, so getenv sees what it set. The null checks tell an unset
// variable from one that is set but empty, which must stay empty.
TEST(Page, EnvironmentSwitchesAreSetWhenAbsentAndKeptWhenEmpty) {
    ASSERT_NE(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
    ASSERT_NE(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
    EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "");
}

TEST(Page, SettingsReachThePageAndTheSessionServiceAnswersIt) {
    // The code and pin from the first reply are used to join, and both replies must name the same
    // room. encodeURIComponent keeps the code a single path segment.
    auto r = js("main", R"(
        const s = window.__TANDREL__.settings;
        const res = await fetch(s.serviceBase + "/session", {method: "POST"});
        const body = await res.json();
        // Joining sends JSON, which takes a preflight request across origins.
        const join = await fetch(s.serviceBase + "/session/" + encodeURIComponent(body.code) + "/join", {
            method: "POST", headers: {"content-type": "application/json"}, body: JSON.stringify({pin: body.pin})});
        const joined = await join.json();
        return {settings: s, label: window.__TANDREL__.label, status: res.status, pin: typeof body.pin,
                join: join.status, room: joined.room === body.room, version: await window.__TANDREL__.version()};)");
    ASSERT_TRUE(r) << r.error().message;
    // Both sides are compared as parsed JSON, so key order and spacing don't matter.
    EXPECT_EQ((*r)["settings"], nlohmann::json::parse(page_settings_json(shell().settings())));
    EXPECT_EQ((*r)["label"], "main");
    EXPECT_EQ((*r)["status"], 200);
    EXPECT_EQ((*r)["pin"], "string");
    EXPECT_EQ((*r)["join"], 200);
    EXPECT_EQ((*r)["room"], true);
    EXPECT_EQ((*r)["version"], "0.2.0");
}

TEST(Page, NavigationStaysOnTheProgramsScheme) {
    // Two ways out are tried: a new window, where a refusal shows as null from window.open, and a
    // clicked link, which would replace the page. The pause gives a navigation time to happen
    // before the address is read.
    auto r = js("main", R"(
        const opened = window.open("https://example.com/");
        const a = document.createElement("a");
        a.href = "https://example.com/elsewhere";
        document.body.appendChild(a);
        a.click();
        await new Promise((done) => setTimeout(done, 300));
        return {opened: opened === null, url: location.href};)");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["opened"], true);
    EXPECT_EQ((*r)["url"], std::string(kAppOrigin) + "/index.html");
    // Test cases run on their own thread, so the window lookup goes through on_gui. Only a bool
    // comes back, and no window pointer leaves the GUI thread.
    EXPECT_EQ(on_gui([] { return shell().find("main") != nullptr; }), true);
}

} // namespace
} // namespace tandrel_lib::gui_testing
