// The shell's parts below the window: settings and the security policy, direct links, the event
// queue with its batching, the WebKit environment switches, the embedded files and the URL opener.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "assets.hpp"
#include "deeplink.hpp"
#include "environment.hpp"
#include "event_hub.hpp"
#include "router.hpp"
#include "session_sinks.hpp"
#include "settings.hpp"

namespace tandrel_lib {
namespace {

namespace fs = std::filesystem;

// Loads the settings from a map in place of the process environment, so the machine's own
// variables have no influence. A name that is not in the map yields nullptr, like getenv. The
// lambda owns a copy of the map, which keeps the returned pointers valid while the loader uses
// them.
Result<Settings> settings_with(std::map<std::string, std::string> env) {
    return load_settings([env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

// The empty map shows that the built-in defaults pass the same checks as values from outside.
TEST(Settings, DefaultsAreValidAndEnvironmentOverridesThem) {
    auto d = settings_with({});
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->app_id, TANDREL_DEFAULT_APP_ID);
    EXPECT_EQ(d->service_base, TANDREL_DEFAULT_SERVICE_BASE);
    auto s = settings_with({{"TANDREL_SERVICE_BASE", "http://127.0.0.1:4567/"},
                            {"TANDREL_SIGNALING_URL", "ws://127.0.0.1:4567/ws"},
                            {"TANDREL_APP_ID", "org.test.tandrel"},
                            {"TANDREL_REPO", "someone/tandrel"},
                            {"TANDREL_SECOND_SIGNALING_HOST", ""}});
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->service_base, "http://127.0.0.1:4567") << "a trailing slash is dropped";
    // The slash dropped from the base is what keeps this address from getting a double one before
    // "download".
    EXPECT_EQ(s->download_url(), "http://127.0.0.1:4567/download/");
    EXPECT_EQ(s->signaling_url, "ws://127.0.0.1:4567/ws");
    EXPECT_EQ(s->app_id, "org.test.tandrel");
    EXPECT_EQ(s->second_signaling_host, TANDREL_DEFAULT_SECOND_SIGNALING_HOST) << "empty means unset";
    // Compared as text, so the order of the members counts as well. The application id and the
    // second signalling host are not among what the page is told.
    EXPECT_EQ(
        page_settings_json(*s),
        R"({"serviceBase":"http://127.0.0.1:4567","signalingUrl":"ws://127.0.0.1:4567/ws","releasesApiBase":")" +
            std::string(TANDREL_DEFAULT_RELEASES_API_BASE) + R"(","rawBase":")" + TANDREL_DEFAULT_RAW_BASE +
            R"(","repo":"someone/tandrel"})");
}

TEST(Settings, ValuesThatCouldBreakThePolicyAreRefused) {
    struct Case {
        const char* var;
        const char* value;
    } cases[] = {
        {"TANDREL_SERVICE_BASE", "https://a.example; script-src *"},
        {"TANDREL_SERVICE_BASE", "https://a.example/path"},
        {"TANDREL_SERVICE_BASE", "ftp://a.example"},
        {"TANDREL_SERVICE_BASE", "https://"},
        {"TANDREL_SERVICE_BASE", "https://a.example:99999"},
        {"TANDREL_SIGNALING_URL", "https://a.example/ws"},
        {"TANDREL_SIGNALING_URL", "wss://a.example/ws 'unsafe-inline'"},
        {"TANDREL_SECOND_SIGNALING_HOST", "a.example/x"},
        {"TANDREL_RELEASES_API_BASE", "https://a.example,b"},
        {"TANDREL_RAW_BASE", "javascript:alert(1)"},
        {"TANDREL_REPO", "owner"},
        {"TANDREL_REPO", "owner/name/extra"},
        {"TANDREL_APP_ID", "tandrel"},
        {"TANDREL_APP_ID", "org.1bad.tandrel"},
        {"TANDREL_APP_ID", "org..tandrel"},
        // Plain text only to this machine: anywhere else it could be read and changed on its way.
        {"TANDREL_SERVICE_BASE", "http://web.example"},
        {"TANDREL_SERVICE_BASE", "http://10.0.0.1:4000"},
        {"TANDREL_SERVICE_BASE", "http://127.0.0.1.example"},
        {"TANDREL_SIGNALING_URL", "ws://sig.example/ws"},
        {"TANDREL_SIGNALING_URL", "ws://[::2]:4000/ws"},
        {"TANDREL_RELEASES_API_BASE", "http://api.example"},
        {"TANDREL_RAW_BASE", "http://raw.example"},
    };
    // One variable is set per case and the rest keep their valid defaults, so a refusal can come
    // from that value alone. The message has to name the variable, which tells the user which one
    // to correct.
    for (const auto& c : cases) {
        auto s = settings_with({{c.var, c.value}});
        ASSERT_FALSE(s) << c.var << "=" << c.value;
        EXPECT_NE(s.error().message.find(c.var), std::string::npos) << s.error().message;
    }
    // An IPv6 address in brackets with a port is accepted, so the refusals above do not come from
    // the colons.
    EXPECT_TRUE(settings_with({{"TANDREL_SERVICE_BASE", "https://[::1]:8443"}}));
    auto plain = settings_with({{"TANDREL_SERVICE_BASE", "http://web.example"}});
    ASSERT_FALSE(plain);
    // Tells this refusal apart from one for a malformed address: the value is well formed and
    // fails just for being unencrypted to another host.
    EXPECT_NE(plain.error().message.find("unencrypted only to this machine"), std::string::npos)
        << plain.error().message;
    // The development server on this machine, under each of its names.
    for (const char* base : {"http://127.0.0.1:4000", "http://localhost:4000", "http://[::1]:4000"})
        EXPECT_TRUE(settings_with({{"TANDREL_SERVICE_BASE", base},
                                   {"TANDREL_RELEASES_API_BASE", base},
                                   {"TANDREL_RAW_BASE", base},
                                   {"TANDREL_SIGNALING_URL", "ws" + std::string(base).substr(4) + "/ws"}}))
            << base;
}

// Compares the whole policy text, so a source added, lost or moved to another directive fails
// here.
TEST(Settings, ContentSecurityPolicyInItsOrderWithTheHostsOfTheSettings) {
    auto s = settings_with({{"TANDREL_SERVICE_BASE", "https://web.example"},
                            {"TANDREL_SIGNALING_URL", "wss://web.example/ws"},
                            {"TANDREL_SECOND_SIGNALING_HOST", "sig2.example"},
                            {"TANDREL_RELEASES_API_BASE", "https://api.example"},
                            {"TANDREL_RAW_BASE", "https://raw.example"}});
    ASSERT_TRUE(s);
    // The wss entry for web.example comes from the service base and not from the signalling
    // address, as the next case shows. The second signalling host is given as a bare name and
    // appears twice, once as https and once as wss.
    EXPECT_EQ(content_security_policy(*s),
              "default-src 'self'; connect-src 'self' ipc: https://web.example wss://web.example "
              "https://sig2.example wss://sig2.example https://api.example https://raw.example; "
              "img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
              "object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
    // The self-test's signalling server is reached by the program, never by the page.
    auto other_sig = settings_with({{"TANDREL_SIGNALING_URL", "wss://selftest.example/ws"}});
    ASSERT_TRUE(other_sig);
    EXPECT_EQ(content_security_policy(*other_sig).find("selftest.example"), std::string::npos)
        << content_security_policy(*other_sig);
    auto dev = settings_with({{"TANDREL_SERVICE_BASE", "http://127.0.0.1:4000"},
                              {"TANDREL_SIGNALING_URL", "ws://127.0.0.1:4000/ws"}});
    ASSERT_TRUE(dev);
    EXPECT_NE(content_security_policy(*dev).find(
                  "connect-src 'self' ipc: http://127.0.0.1:4000 ws://127.0.0.1:4000 "
                  "https://"),
              std::string::npos)
        << content_security_policy(*dev);
}

// Labels are compared whole and with their case: the refused ones differ by a capital, a suffix, a
// trailing blank or a lost last letter. make_view relies on this when it decides whether a window
// gets the script.
TEST(Settings, OnlyTheMainWindowAndTheOverlayGetTheBridge) {
    for (const char* label : {"main", "overlay"})
        EXPECT_TRUE(gets_bridge(label)) << label;
    for (const char* label : {"", "Main", "overlay2", "other", "main ", "overla"})
        EXPECT_FALSE(gets_bridge(label)) << label;
}

TEST(Deeplink, PrefixTestIsByteWiseAndCaseSensitive) {
    struct Case {
        const char* arg;
        bool link;
    } cases[] = {
        {"tandrel://", true},         {"tandrel://connect?ws=wss://h/ws&room=r", true},
        {"vorlantix://", true},       {"vorlantix://anything at all", true},
        {"TANDREL://connect", false}, {"Vorlantix://x", false},
        {"tandrel:/connect", false},  {"tandrel:", false},
        {"vorlantix:/", false},       {" tandrel://x", false},
        {"--tandrel://x", false},     {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_direct_link(c.arg), c.link) << c.arg;
}

TEST(Deeplink, TheFirstLinkAmongTheArgumentsIsPendingWhole) {
    {
        // The pending link belongs to the whole process, so whatever an earlier test left is
        // cleared first. The block releases the mutex before take_links_from_arguments works on
        // the same slot.
        std::lock_guard lk(pending_deeplink().mutex);
        pending_deeplink().value.reset();
    }
    // The first link ends in a blank on purpose: it has to arrive with it, untrimmed. The second
    // link is passed over.
    const std::vector<std::string> args{"/usr/bin/tandrel", "--verbose", "tandrel://a?ws=x&room=y ",
                                        "vorlantix://b"};
    EXPECT_EQ(first_direct_link(args), std::optional<std::string>("tandrel://a?ws=x&room=y "));
    take_links_from_arguments(args);
    EXPECT_EQ(pending_deeplink().value, std::optional<std::string>("tandrel://a?ws=x&room=y "));
    // Cleared so that the check below can tell that nothing was stored; with the old link still
    // there it would fail for the wrong reason.
    pending_deeplink().value.reset();
    take_links_from_arguments(std::vector<std::string>{"/usr/bin/tandrel", "TANDREL://x"});
    EXPECT_FALSE(pending_deeplink().value);
    // The program path itself counts too.
    EXPECT_EQ(first_direct_link(std::vector<std::string>{"vorlantix://p"}),
              std::optional<std::string>("vorlantix://p"));
}

// An empty array is a valid list without links, while anything that is not an array of strings is
// a failure. One number among the links refuses the whole list and does not just skip that
// element.
TEST(Deeplink, UrlListOfTheDirectLinkService) {
    EXPECT_EQ(url_list(R"(["tandrel://a","tandrel://b"])"),
              (std::vector<std::string>{"tandrel://a", "tandrel://b"}));
    EXPECT_EQ(url_list("[]"), std::vector<std::string>{});
    EXPECT_FALSE(url_list(R"("tandrel://a")"));
    EXPECT_FALSE(url_list(R"(["tandrel://a", 5])"));
    EXPECT_FALSE(url_list("not json"));
}

TEST(EventHub, OneWakePerBatchAndOrderPerThread) {
    // Atomic because events are sent from eight threads, and the wake function may run on
    // whichever of them starts the batch.
    std::atomic<int> wakes{0};
    auto hub = std::make_shared<EventHub>([&] { ++wakes; });
    auto sink = make_sink(hub);
    constexpr int kThreads = 8, kEach = 1250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The text carries thread and number, such as "3:17", so that the order can be checked
            // after the threads have mixed.
            for (int i = 0; i < kEach; ++i)
                sink(sorventil::UiEvent::Log{std::to_string(t) + ":" + std::to_string(i)});
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wakes.load(), 1) << "nobody took the events, so it is still one batch";
    auto batch = hub->take();
    // Eight threads with 1250 events each make 10000, and the hub has to hold them all until they
    // are taken.
    ASSERT_EQ(batch.size(), std::size_t(kThreads * kEach));
    // Holds the number expected next from each thread. "3:17" is right when next[3] is 17, which
    // then becomes 18; how the threads interleave is left open.
    std::vector<int> next(kThreads, 0);
    for (const auto& e : batch) {
        EXPECT_EQ(e.event, "ui");
        // Events from the sink name no window, unlike the one sent to "main" below.
        EXPECT_FALSE(e.target);
        auto j = nlohmann::json::parse(e.payload);
        ASSERT_EQ(j["type"], "log");
        auto text = j["text"].get<std::string>();
        const int t = std::stoi(text.substr(0, text.find(':')));
        EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[std::size_t(t)]++);
    }
    // The payload is JSON text, so a string brings its own quotes.
    hub->emit("deeplink", "\"tandrel://x\"", std::string("main"));
    EXPECT_EQ(wakes.load(), 2) << "taking starts a new batch";
    hub->emit("x", "1");
    EXPECT_EQ(wakes.load(), 2);
    auto second = hub->take();
    // Both later events are in this batch although just the first of them caused a wake.
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].target, std::optional<std::string>("main"));
}

// The hub is made without a wake function, so sending must cope with an empty one.
TEST(EventHub, ClosedOrOverfullHubDropsEvents) {
    auto hub = std::make_shared<EventHub>(nullptr);
    // One mebibyte per event makes the limit show after a few dozen. The checks want between 30
    // and 39 of the 40 accepted, which pins its size roughly and leaves the exact figure open.
    const std::string big(1 << 20, 'x');
    int accepted = 0;
    for (int i = 0; i < 40; ++i)
        accepted += hub->emit("ui", "\"" + big + "\"");
    EXPECT_LT(accepted, 40);
    EXPECT_GE(accepted, 30);
    // Taking the batch makes room again, so a full hub recovers and is not closed by the overflow.
    hub->take();
    EXPECT_TRUE(hub->emit("ui", "1"));
    hub->close();
    EXPECT_FALSE(hub->emit("ui", "1"));
    // The event accepted just before close is gone as well: a closed hub hands out nothing, not
    // even what was waiting.
    EXPECT_TRUE(hub->take().empty());
    make_sink(hub)(sorventil::UiEvent::Status{true, false}); // lost, without a failure
}

// The sessions one after another: what each says while it starts waits for it to be current, a
// replaced one goes quiet after one "not connected" in its name, a failed start says nothing.
TEST(SessionSinks, OnlyTheCurrentSessionReachesThePage) {
    using sorventil::UiEvent;
    // Collects what would reach the page, in order, as JSON text. All sessions share this one
    // output, so the sequence shows which of them was let through.
    std::vector<std::string> page;
    auto out = [&](UiEvent e) { page.push_back(sorventil::to_json(e)); };
    const auto status = [](bool on) { return sorventil::to_json(UiEvent::Status{on, false}); };
    const auto log = [](const char* t) { return sorventil::to_json(UiEvent::Log{t}); };
    SessionSinks sessions;

    auto a = sessions.open(out);
    auto sink_a = sessions.sink(a);
    sink_a(UiEvent::Status{true, false});
    EXPECT_TRUE(page.empty()) << "its engine is not in the slot yet";
    // Hands over what the session said while it waited, here its "connected", and from then on
    // lets it speak directly.
    sessions.make_current(a);
    sink_a(UiEvent::Log{"a"});
    EXPECT_EQ(page, (std::vector<std::string>{status(true), log("a")}));

    // A start that fails while the first session runs: nothing of it, the first goes on.
    auto failed = sessions.open(out);
    auto sink_failed = sessions.sink(failed);
    sink_failed(UiEvent::Status{true, false});
    // Throws away the held "connected" and silences the sink, which the engine's side may still
    // call afterwards.
    sessions.discard(failed);
    sink_failed(UiEvent::Log{"failed"});
    sink_a(UiEvent::Log{"a2"});

    auto b = sessions.open(out);
    auto sink_b = sessions.sink(b);
    sink_b(UiEvent::Status{true, false});
    sink_a(UiEvent::Log{"a3"}); // still current
    // Two things reach the page here, in this order: "not connected" for a, then the "connected"
    // that b said while it waited. The reverse order would leave the page showing no connection.
    sessions.make_current(b);
    // Dropped, because the switch has already reported this end. A second one would arrive after
    // b's "connected" and undo it on the page.
    sink_a(UiEvent::Status{false, false}); // the replaced engine's task ending
    sink_b(UiEvent::Log{"b"});
    EXPECT_EQ(page, (std::vector<std::string>{status(true), log("a"), log("a2"), log("a3"), status(false),
                                              status(true), log("b")}));

    // A session that ended on its own (leaving) is not reported ended twice when the next one comes.
    sink_b(UiEvent::Status{false, false});
    auto c = sessions.open(out);
    sessions.make_current(c);
    sessions.sink(c)(UiEvent::Status{true, false});
    // Seven entries were there before; b's own "not connected" is the eighth and c's "connected"
    // the ninth. Ending b a second time would make ten.
    EXPECT_EQ(page.size(), 9u);
    EXPECT_EQ(page[7], status(false));
    EXPECT_EQ(page[8], status(true));

    // What a start that never finishes says is bounded.
    auto stuck = sessions.open(out);
    auto sink_stuck = sessions.sink(stuck);
    // Ten more than may be held are offered, and the surplus is dropped without an error to the
    // sender.
    for (std::size_t i = 0; i < SessionSinks::kMaxHeld + 10; ++i)
        sink_stuck(UiEvent::Log{"x"});
    page.clear();
    sessions.make_current(stuck);
    // c was still connected, so the switch adds one "not connected" ahead of the held entries.
    EXPECT_EQ(page.size(), SessionSinks::kMaxHeld + 1) << "held ones and the end of the session before";
}

// Works on the real environment of the test process, so both variables are put into a known state
// for each case and keep their last values afterwards.
TEST(Environment, SwitchesAreSetOnlyWhenAbsent) {
    // An empty value counts as present: "" stays "", while an absent variable becomes "1". The two
    // are treated independently, as the mixed rows show.
    struct Case {
        const char* dmabuf; // nullptr: absent
        const char* compositing;
        const char* want_dmabuf;
        const char* want_compositing;
    } cases[] = {
        {nullptr, nullptr, "1", "1"},
        {"", nullptr, "", "1"},
        {"0", "", "0", ""},
        {nullptr, "yes", "1", "yes"},
    };
    for (const auto& c : cases) {
        for (auto [var, v] : {std::pair{"WEBKIT_DISABLE_DMABUF_RENDERER", c.dmabuf},
                              std::pair{"WEBKIT_DISABLE_COMPOSITING_MODE", c.compositing}}) {
            if (v)
                ::setenv(var, v, 1);
            else
                ::unsetenv(var);
        }
        // True as well when there was nothing to set, as in the row where both are present.
        ASSERT_TRUE(prepare_webkit_environment());
        EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), c.want_dmabuf);
        EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), c.want_compositing);
    }
}

// A file that cannot be opened gives an empty string, so the comparisons using it fail instead of
// throwing.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Assets, EveryBuiltPageFileIsEmbeddedAndDecompressesToItsBytes) {
    std::size_t on_disk = 0;
    for (const auto& entry : fs::recursive_directory_iterator(TANDREL_PAGE_DIR)) {
        if (!entry.is_regular_file())
            continue;
        ++on_disk;
        // Builds the key in the form a request has, with a leading slash and forward slashes, such
        // as "/assets/style.css".
        const auto path = "/" + fs::relative(entry.path(), TANDREL_PAGE_DIR).generic_string();
        const EmbeddedFile* f = find_file(page_files(), path);
        ASSERT_NE(f, nullptr) << path;
        // Allows up to 15 bytes more than the original, since very small or already packed files
        // can grow a little when compressed.
        EXPECT_LT(f->compressed_size, f->size + 16) << path;
        auto bytes = decompress(*f);
        ASSERT_TRUE(bytes) << path;
        EXPECT_EQ(*bytes, read_all(entry.path())) << path;
    }
    // The loop proves that what is on disk is embedded; equal counts prove that nothing beyond it
    // is, such as a leftover of an earlier build.
    EXPECT_EQ(page_files().size(), on_disk);
    ASSERT_NE(find_file(page_files(), "/index.html"), nullptr);
    // Paths are matched exactly: a lost slash is not added and ".." is not resolved, so a request
    // can reach no more than the listed names.
    EXPECT_EQ(find_file(page_files(), "index.html"), nullptr);
    EXPECT_EQ(find_file(page_files(), "/../index.html"), nullptr);
    // Damaged data is reported, not served.
    EmbeddedFile broken = *find_file(page_files(), "/index.html");
    // Shortens a copy of the entry, so the embedded table stays as it is. Shell::serve turns this
    // failure into a 404.
    broken.compressed_size /= 2;
    EXPECT_FALSE(decompress(broken));
}

// The type depends on the ending, and an unknown one falls back to plain bytes. Since the page is
// served with "nosniff", a script with the wrong type would not run.
TEST(Assets, ContentTypes) {
    EXPECT_EQ(content_type("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(content_type("/assets/index-abc.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type("/assets/style.css"), "text/css; charset=utf-8");
    EXPECT_EQ(content_type("/assets/tandrel-7tIkMVrx.png"), "image/png");
    EXPECT_EQ(content_type("/assets/unknown.bin"), "application/octet-stream");
}

TEST(Assets, DesktopEntryCarriesBothSchemesAndTakesAUrl) {
    const EmbeddedFile* f = find_file(desktop_files(), "/tandrel.desktop");
    ASSERT_NE(f, nullptr);
    auto text = decompress(*f);
    ASSERT_TRUE(text);
    // The line breaks at both ends make the text match a whole line, so an extra or lost scheme
    // fails too.
    EXPECT_NE(text->find("\nMimeType=x-scheme-handler/tandrel;x-scheme-handler/vorlantix;\n"),
              std::string::npos);
    // "%u" hands the program a single address as one argument, where the search for direct links
    // finds it.
    EXPECT_NE(text->find("\nExec=tandrel %u\n"), std::string::npos);
    EXPECT_NE(find_file(desktop_files(), "/tandrel.png"), nullptr);
}

// The real opener: xdg-open from PATH, with the URL as its only argument and no shell in between.
TEST(OpenDownload, StartsXdgOpenWithOneArgument) {
    // The process id keeps test runs at the same time out of each other's directory.
    const auto dir = fs::temp_directory_path() / ("tandrel-open-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto out = dir / "args";
    {
        // Plays xdg-open: it writes the number of its arguments and then each on a line of its
        // own. It writes to a temporary name and renames it, so the loop below cannot see a
        // half-written result. The block closes the script before it is started.
        std::ofstream script(dir / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << out.string() << ".tmp'\nmv '"
               << out.string() << ".tmp' '" << out.string() << "'\n";
    }
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    // A null from getenv must not reach the string's constructor, hence the check.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    // Full of characters that a shell would split or carry out. Passed on untouched, they give the
    // count 1 and the same text.
    const std::string url = "https://h.example/download/?a=1&b=$(touch x);`id` 'q'";
    auto services = program_services([] { return sorventil::UiSink([](sorventil::UiEvent) {}); }, url);
    services.open_url(url);
    // The opener runs as a process of its own, so its result is awaited for up to 200 times 10 ms,
    // about two seconds.
    for (int i = 0; i < 200 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(read_all(out), "1\n" + url + "\n");
    EXPECT_FALSE(fs::exists(dir / "x"));
    fs::remove_all(dir);

    // Without any xdg-open nothing happens and nothing fails.
    ::setenv("PATH", "/nonexistent", 1);
    services.open_url(url);
    ::setenv("PATH", old_path.c_str(), 1);
}

} // namespace
} // namespace tandrel_lib
