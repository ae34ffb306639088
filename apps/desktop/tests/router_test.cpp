// The command router: names, argument reading, every check with its exact text, the slot rules and
// the serverless session going first.

#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "checks.hpp"
#include "router_fixture.hpp"
#include "test_sound_card.hpp"

namespace tandrel_lib::testing {
namespace {

using namespace std::string_literals;

// Turns both outcomes into text, so a test that expects an error can compare directly without
// first checking for failure. An unexpected success shows up as its reply, for example "(ok:
// null)", which does not match the error text and tells the reader what came back instead.
std::string error_of(const Result<Value>& r) {
    return r ? "(ok: " + r->dump() + ")" : r.error().message;
}

// A command added to or removed from the router has to be changed here too. The set comparison
// ignores order and would hide a name listed twice, so the size is compared as well: 33 entries
// with one repeated would pass the first check and fail the second.
TEST_F(RouterTest, AnswersExactlyTheThirtyTwoCommands) {
    const std::set<std::string_view> want{"connect",
                                          "disconnect",
                                          "reconnect_session",
                                          "set_transmit",
                                          "toggle_transmit",
                                          "send_chat",
                                          "rotate_key",
                                          "set_channel",
                                          "remove_channel",
                                          "set_peer_volume",
                                          "set_master_volume",
                                          "set_earcon_volume",
                                          "set_earcon",
                                          "set_monitor",
                                          "set_low_bandwidth",
                                          "set_dsp",
                                          "set_input_device",
                                          "set_output_device",
                                          "list_audio_devices",
                                          "take_pending_deeplink",
                                          "open_download",
                                          "is_store_build",
                                          "set_ptt_binding",
                                          "set_chan_binding",
                                          "start_ptt_capture",
                                          "start_chan_capture",
                                          "set_ducking",
                                          "set_duck_amount",
                                          "net_selfcheck",
                                          "serverless_offer",
                                          "serverless_accept_offer",
                                          "serverless_accept_answer"};
    const auto names = Router::command_names();
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), want);
    EXPECT_EQ(names.size(), 32u);
    // Lookup is exact: a capital letter, a trailing blank and the empty name all miss. For a miss,
    // dispatch returns false and must leave the reply callback alone, since the caller learns the
    // outcome from the return value.
    for (const char* unknown : {"Connect", "window_create", "", "list_audio_devices ", "version"}) {
        bool replied = false;
        EXPECT_FALSE(router->dispatch(unknown, Json::object(), [&](Result<Value>) { replied = true; }))
            << unknown;
        EXPECT_FALSE(replied);
    }
}

// Both slots are filled first so that a command slipping past the argument check would leave a
// trace in a queue, a gain or a log. With empty slots such a command would quietly succeed and the
// checks at the end would prove little.
TEST_F(RouterTest, MissingOrMistypedArgumentsFailBeforeTheHandler) {
    auto& probe = connect_probe();
    put_serverless();
    // Types are read strictly: 1 is no bool, "1" is no number and "0" is no slot. Whole-number
    // arguments refuse negatives, fractions and values past 32 bits; 4294967296 is 2^32, one more
    // than the largest percent accepted in CommandsWithoutASlot. A cfg array of seven elements is
    // one short.
    struct Case {
        const char* cmd;
        Json args;
        const char* key; // the key the error names
    } cases[] = {
        {"set_master_volume", Json::object(), "volume"},
        {"set_master_volume", {{"volume", "1"}}, "volume"},
        {"set_transmit", {{"on", 1}}, "on"},
        {"set_transmit", {{"on", nullptr}}, "on"},
        {"send_chat", {{"text", 5}}, "text"},
        {"set_channel", Json::object(), "name"},
        {"remove_channel", {{"name", Json::array({"Funk 2"})}}, "name"},
        {"set_peer_volume", {{"userId", "u1"}}, "volume"},
        {"set_peer_volume", {{"volume", 1}}, "userId"},
        {"set_dsp", {{"cfg", {{"gate", true}}}}, "cfg"},
        {"set_dsp", {{"cfg", Json::array({true, 0.1, true, 0.1, 2, 1, true})}}, "cfg"},
        {"set_input_device", {{"name", 3}}, "name"},
        {"set_output_device", {{"name", false}}, "name"},
        {"set_ptt_binding", {{"slot", -1}, {"code", "F8"}}, "slot"},
        {"set_ptt_binding", {{"slot", 0.5}, {"code", "F8"}}, "slot"},
        {"set_chan_binding", {{"slot", 0}, {"code", 7}}, "code"},
        {"start_ptt_capture", Json::object(), "slot"},
        {"start_chan_capture", {{"slot", "0"}}, "slot"},
        {"set_ducking", {{"active", "yes"}}, "active"},
        {"set_duck_amount", {{"percent", -5}}, "percent"},
        {"set_duck_amount", {{"percent", 4294967296ull}}, "percent"},
        {"set_duck_amount", {{"percent", 12.5}}, "percent"},
        {"set_earcon", Json::object(), "on"},
        {"set_monitor", {{"on", "true"}}, "on"},
        {"set_low_bandwidth", {{"on", Json::array()}}, "on"},
        {"set_earcon_volume", {{"volume", nullptr}}, "volume"},
        {"net_selfcheck", Json::object(), "server"},
        {"serverless_offer", {{"name", false}}, "name"},
        {"serverless_accept_offer", {{"name", "a"}}, "code"},
        {"serverless_accept_answer", Json::object(), "code"},
    };
    for (const auto& c : cases) {
        auto r = call(c.cmd, c.args);
        // Fatal on purpose, because the next lines read the error, which a successful result does
        // not have. The messages are searched for the command and the key rather than compared
        // whole, so their wording may change as long as both names stay in.
        ASSERT_FALSE(r) << c.cmd << " " << c.args.dump();
        EXPECT_NE(r.error().message.find(c.cmd), std::string::npos) << r.error().message;
        EXPECT_NE(r.error().message.find(c.key), std::string::npos) << r.error().message;
    }
    // Arguments that are not an object fail every command.
    for (auto name : Router::command_names()) {
        // This also covers commands that read no arguments, such as rotate_key and is_store_build:
        // the shape of the arguments is checked even when nothing is taken from them.
        auto r = call(std::string(name), Json::array({1, 2}));
        EXPECT_FALSE(r) << name;
    }
    // Nothing reached the engine, the stores or the serverless stand-ins.
    EXPECT_TRUE(probe.cmds().empty());
    EXPECT_TRUE(probe.dev_cmds().empty());
    // 1.0 is the master gain of an untouched Gains, and the next line likewise compares with a
    // default-built DspConfig, so a write by one of the refused calls would show here.
    EXPECT_EQ(probe.gains->master_gain(), 1.0f);
    EXPECT_EQ(probe.dsp->value, sorventil::audio::DspConfig{});
    EXPECT_TRUE(serverless_log->get().empty());
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(ptt_bindings().value[0], Binding("F8"));
}

// One mebibyte of text tries each length limit far from its edge. The rule differs by kind:
// channel names, user ids and rooms are refused with their own error, while a device name or
// binding code that is too long counts as not given and the command still succeeds.
TEST_F(RouterTest, OversizedTextsAreRefusedOrCut) {
    auto& probe = connect_probe();
    const std::string huge(1 << 20, 'a');
    EXPECT_EQ(error_of(call("set_channel", {{"name", huge}})), kBadChannel);
    EXPECT_EQ(error_of(call("remove_channel", {{"name", huge}})), kBadChannel);
    EXPECT_EQ(error_of(call("set_peer_volume", {{"userId", huge}, {"volume", 1}})), kBadUserId);
    EXPECT_TRUE(probe.cmds().empty());
    EXPECT_EQ(
        error_of(call("connect", {{"server", "wss://h/ws"}, {"room", huge}, {"userId", "u"}, {"name", "n"}})),
        kBadRoom);
    // Device names and binding codes beyond their limits become none.
    EXPECT_TRUE(call("set_output_device", {{"name", huge}}));
    // Reading takes the entries out of the queue, so one read has to be kept in a variable and
    // checked from there. The size check comes before the index because dev[0] on an empty vector
    // would be undefined.
    auto dev = probe.dev_cmds();
    ASSERT_EQ(dev.size(), 1u);
    EXPECT_FALSE(std::get<DevCmd::SetOutput>(dev[0].cmd).name);
    EXPECT_TRUE(call("set_ptt_binding", {{"slot", 0}, {"code", huge}}));
    EXPECT_FALSE(ptt_bindings().value[0]);
}

// ---- connect ----

Json connect_args() {
    // A valid connect request that tests alter one key at a time. The optional keys are present as
    // null, which counts the same as leaving them out; the minimal request in
    // ConnectBuildsTheEngineConfigFromTrimmedValues covers the absent form.
    return {{"server", "wss://signal.example/ws"},
            {"room", "room-1"},
            {"userId", "u.1"},
            {"name", "Alice"},
            {"token", nullptr},
            {"certSha256", nullptr},
            {"inputDevice", nullptr},
            {"outputDevice", nullptr},
            {"relayEnabled", nullptr}};
}

// Repeats a whole unit, which std::string(n, c) cannot do for a character of several bytes. In
// UTF-8, repeat("ä", 64) is 64 characters but 128 bytes, which is how the tests tell a limit in
// characters from one in bytes.
std::string repeat(std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
        s += unit;
    return s;
}

// Each case lays its changes over valid arguments, so only the changed keys can cause the error.
// Cases with two bad values pin the order of the checks: server before room, name before token,
// token before certificate, certificate before device. Swapping two of those checks in the router
// changes which text the page shows.
TEST_F(RouterTest, ConnectChecksInOrderWithTheirTexts) {
    const std::string hex64(64, 'a');
    struct Case {
        const char* what;
        // Limits are tried on both sides. Rooms and user ids take 64 bytes and refuse 65. Names
        // count characters, so 64 two-byte letters pass and 65 plain ones fail. A token has at
        // most 128 hex digits and may be blank, a certificate has exactly 64 after trimming, and a
        // device name has at most 256 bytes.
        Json changes;
        std::string_view error; // empty: accepted
    } cases[] = {
        {"plain", {}, ""},
        {"server with blanks around", {{"server", "  wss://signal.example/ws \t"}}, ""},
        {"ws to loopback", {{"server", "ws://127.0.0.1:4000/ws"}}, ""},
        {"ws to another host", {{"server", "ws://signal.example/ws"}}, kBadServer},
        {"http", {{"server", "https://signal.example/ws"}}, kBadServer},
        {"bad server and bad room", {{"server", "nope"}, {"room", "a b"}}, kBadServer},
        {"CR/LF in the server's path", {{"server", "wss://signal.example/ws\r\nX-Injected: 1"}}, kBadServer},
        {"room with leading space", {{"room", " room"}}, kBadRoom},
        {"room with a space inside", {{"room", "ro om"}}, kBadRoom},
        {"room with a non-ASCII letter", {{"room", "räum"}}, kBadRoom},
        {"room with a dot", {{"room", "a.b"}}, kBadRoom},
        {"room of 65 bytes", {{"room", std::string(65, 'r')}}, kBadRoom},
        {"room of 64 bytes", {{"room", std::string(64, 'r')}}, ""},
        {"empty room", {{"room", ""}}, kBadRoom},
        {"user id with a dot", {{"userId", "a.b_c-d"}}, ""},
        {"user id with leading space", {{"userId", " u"}}, kBadUserId},
        {"user id of 65 bytes", {{"userId", std::string(65, 'u')}}, kBadUserId},
        {"user id of 64 bytes", {{"userId", std::string(64, 'u')}}, ""},
        {"user id non-ASCII", {{"userId", "ü"}}, kBadUserId},
        {"name of 64 two-byte characters", {{"name", repeat("ä", 64)}}, ""},
        {"name of 65 characters", {{"name", std::string(65, 'n')}}, kBadName},
        {"name of only spaces", {{"name", "    "}}, kBadName},
        {"name with a tab inside", {{"name", "Al\tice"}}, kBadName},
        {"name with U+0085", {{"name", "Al\u0085ice"}}, kBadName},
        {"empty token", {{"token", ""}}, ""},
        {"blank token", {{"token", "   "}}, ""},
        {"token of 128 hex digits", {{"token", std::string(64, 'a') + std::string(64, 'F')}}, ""},
        {"token of 129 hex digits", {{"token", std::string(129, 'a')}}, kBadToken},
        {"token with a non-hex character", {{"token", "abcg"}}, kBadToken},
        {"certificate of 63 hex digits", {{"certSha256", std::string(63, 'a')}}, kBadCert},
        {"certificate of 65 hex digits", {{"certSha256", std::string(65, 'a')}}, kBadCert},
        {"certificate with a non-hex digit", {{"certSha256", std::string(63, 'a') + "x"}}, kBadCert},
        {"certificate with blanks around", {{"certSha256", "  " + hex64 + " "}}, ""},
        {"input device of 257 bytes", {{"inputDevice", std::string(257, 'd')}}, kBadDevice},
        {"output device of 257 bytes", {{"outputDevice", std::string(257, 'd')}}, kBadDevice},
        {"device of 256 bytes", {{"inputDevice", std::string(256, 'd')}}, ""},
        {"bad name before bad token", {{"name", ""}, {"token", "zz"}}, kBadName},
        {"bad token before bad certificate", {{"token", "zz"}, {"certSha256", "zz"}}, kBadToken},
        {"bad certificate before bad device",
         {{"certSha256", "zz"}, {"inputDevice", std::string(300, 'd')}},
         kBadCert},
    };
    for (const auto& c : cases) {
        auto args = connect_args();
        // The plain case holds a null Json, whose items() is empty, so the valid arguments go
        // through unchanged.
        for (auto& [k, v] : c.changes.items())
            args[k] = v;
        // Accepted cases leave an engine and a recorded start behind. Both are cleared before each
        // case; otherwise a refused case following an accepted one would find the old engine in
        // the slot and fail.
        started.clear();
        {
            // The inner block releases the slot before the command runs, because connect stores
            // its engine in this same slot.
            std::lock_guard lk(state->engine.mutex);
            state->engine.value.reset();
        }
        auto r = call("connect", args);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.what << ": " << error_of(r);
            EXPECT_EQ(started.size(), 1u) << c.what;
            std::lock_guard lk(state->engine.mutex);
            EXPECT_TRUE(state->engine.value) << c.what;
        } else {
            EXPECT_EQ(error_of(r), c.error) << c.what;
            EXPECT_TRUE(started.empty()) << c.what;
            std::lock_guard lk(state->engine.mutex);
            EXPECT_FALSE(state->engine.value) << c.what;
        }
    }
}

TEST_F(RouterTest, ConnectBuildsTheEngineConfigFromTrimmedValues) {
    auto args = connect_args();
    args["server"] = " ws://localhost:9/ws ";
    // U+3000 is the ideographic space, so trimming has to know Unicode blanks and not just ASCII
    // ones. The blanks between the words are part of the name and stay.
    args["name"] = "  Bob the Builder \u3000";
    args["token"] = " 0aFf ";
    args["certSha256"] = std::string(64, 'C');
    args["inputDevice"] = "  hw:1 ";
    // A device name that is blank after trimming means no choice, so the configuration carries
    // none rather than an empty string.
    args["outputDevice"] = " ";
    args["relayEnabled"] = true;
    ASSERT_TRUE(call("connect", args));
    ASSERT_EQ(started.size(), 1u);
    const auto& c = started[0];
    EXPECT_EQ(c.server, "ws://localhost:9/ws");
    EXPECT_EQ(c.room, "room-1");
    EXPECT_EQ(c.user_id, "u.1");
    EXPECT_EQ(c.name, "Bob the Builder");
    // Trimmed but otherwise as typed: the mixed case of the hex digits is kept, as it is for the
    // certificate.
    EXPECT_EQ(c.token, std::optional<std::string>("0aFf"));
    EXPECT_EQ(c.cert_sha256, std::optional<std::string>(std::string(64, 'C')));
    EXPECT_EQ(c.input_device, std::optional<std::string>("hw:1"));
    EXPECT_EQ(c.output_device, std::nullopt);
    EXPECT_TRUE(c.relay_enabled);

    // With the optional keys absent altogether, the token is none and the relay is off.
    Json minimal{{"server", "wss://h/ws"}, {"room", "r"}, {"userId", "u"}, {"name", "n"}};
    ASSERT_TRUE(call("connect", minimal));
    EXPECT_FALSE(started[1].token);
    EXPECT_FALSE(started[1].relay_enabled);
}

// A value of the wrong type is reported by key, unlike a value of the right type that breaks a
// rule, which gets one of the fixed texts. null counts as wrong for the four required keys, though
// the optional ones accept it.
TEST_F(RouterTest, ConnectArgumentErrorsAreTheShellsOwn) {
    for (auto [key, value] :
         std::initializer_list<std::pair<const char*, Json>>{{"server", nullptr},
                                                             {"room", 5},
                                                             {"userId", Json()},
                                                             {"name", true},
                                                             {"token", 1},
                                                             {"certSha256", Json::object()},
                                                             {"inputDevice", 2},
                                                             {"relayEnabled", "yes"}}) {
        auto args = connect_args();
        args[key] = value;
        auto r = call("connect", args);
        ASSERT_FALSE(r) << key;
        EXPECT_NE(r.error().message.find(key), std::string::npos) << r.error().message;
    }
    // Two things are wrong here, a missing server and a room with a space in it. The reply has to
    // be about the server, and no engine may have been started.
    auto args = connect_args();
    args.erase("server");
    args["room"] = "bad room";
    auto r = call("connect", args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("server"), std::string::npos) << r.error().message;
    EXPECT_TRUE(started.empty());
}

// The new engine is started before the old one is given up. That order lets a user with a running
// session try another connect and keep the session when the attempt fails.
TEST_F(RouterTest, ConnectReplacesTheEngineOnlyOnSuccess) {
    ASSERT_TRUE(call("connect", connect_args()));
    // The fixture holds probes through unique_ptr, so this raw pointer stays valid when the next
    // connect makes the vector grow. A pointer to a vector element itself might not.
    auto* first = probes.back().get();
    EXPECT_FALSE(first->stop->load());

    next_start_error = "Verbindung abgelehnt";
    EXPECT_EQ(error_of(call("connect", connect_args())), "Verbindung abgelehnt");
    EXPECT_FALSE(first->stop->load()) << "a failed start must leave the running engine alone";
    {
        std::lock_guard lk(state->engine.mutex);
        // Posting through the slot and finding the command in the first probe shows more than a
        // clear stop flag does: the slot still holds that same engine and its queue is open.
        state->engine.value->rotate_key();
    }
    EXPECT_EQ(first->cmds().size(), 1u);

    ASSERT_TRUE(call("connect", connect_args()));
    // Replacing the engine has to end the old one completely: its stop flag is raised and its
    // command queue is closed.
    EXPECT_TRUE(first->stop->load());
    EXPECT_TRUE(first->ended());
    auto* second = probes.back().get();
    EXPECT_NE(first, second);
    EXPECT_FALSE(second->stop->load());
}

// The program's own engine start on a machine without a sound card: the page gets the device
// layer's reason, and no session is kept.
TEST_F(RouterTest, ConnectWithoutASoundCardRepliesTheDeviceLayersReason) {
    sorventil::audio::testing::TestSoundCardOptions none;
    none.standard_devices = false;
    none.default_device = false;
    sorventil::audio::testing::TestSoundCard card(none);
    services.start_engine =
        program_services([] { return sorventil::UiSink([](sorventil::UiEvent) {}); }, "").start_engine;
    // The router made by the fixture was given the earlier services, so a new one is built with
    // the changed start function. The state is shared, which keeps the slot checked below the one
    // this router fills.
    router = std::make_unique<Router>(state, services);
    auto args = connect_args();
    args["server"] = "ws://127.0.0.1:1/ws"; // never reached: the devices come first
    ::testing::internal::CaptureStderr();
    const auto r = call("connect", args);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error_of(r), "Input-Device: kein Default-Input");
    std::lock_guard lk(state->engine.mutex);
    EXPECT_FALSE(state->engine.value);
}

// Two connects may be under way at once, and the one that finishes later takes the slot, even if
// it was begun first. Here a begins first and b finishes first, so b's engine is stored and then
// replaced by a's.
TEST_F(RouterTest, OverlappingConnectsKeepTheStartThatFinishesLast) {
    // Each start waits for its own gate, so the test decides the order in which they finish.
    auto [gate_a_tx, gate_a_rx] = sorventil::unbounded<int>();
    auto [gate_b_tx, gate_b_rx] = sorventil::unbounded<int>();
    auto gates = std::make_shared<std::vector<sorventil::Receiver<int>>>();
    gates->push_back(std::move(gate_a_rx));
    gates->push_back(std::move(gate_b_rx));
    auto probe_a = std::make_shared<EngineProbe>();
    auto probe_b = std::make_shared<EngineProbe>();
    std::atomic<int> calls{0};
    // The captures of a coroutine lambda live in the lambda object, not in the coroutine's frame,
    // so the stored function has to outlive both starts. Waiting on both futures before the test
    // ends sees to that, and also keeps the counter captured by reference valid.
    services.start_engine = [&, gates, probe_a, probe_b](sorventil::EngineConfig, sorventil::UiSink)
        -> boost::asio::awaitable<Result<std::unique_ptr<Engine>>> {
        // The index is taken before the first wait, so it follows the order in which the starts
        // begin, not the order in which they finish: the first connect gets gate 0 and probe_a,
        // the second gate 1 and probe_b.
        const int i = calls++;
        co_await (*gates)[std::size_t(i)].recv();
        co_return (i == 0 ? probe_a : probe_b)->take();
    };
    router = std::make_unique<Router>(state, services);
    auto a = start("connect", connect_args());
    // The second connect may begin only once the first has taken its index. Without this wait the
    // two could swap gates and probes, and the test would release them in the wrong order.
    while (calls < 1)
        std::this_thread::yield();
    auto b = start("connect", connect_args());
    while (calls < 2)
        std::this_thread::yield();
    gate_b_tx.send(1);
    ASSERT_TRUE(b.get());
    gate_a_tx.send(1);
    ASSERT_TRUE(a.get());
    EXPECT_TRUE(probe_b->stop->load()) << "the start that finished first is replaced";
    EXPECT_FALSE(probe_a->stop->load());
    std::lock_guard lk(state->engine.mutex);
    state->engine.value->reconnect();
    EXPECT_EQ(probe_a->cmds().size(), 1u);
}

// ---- commands on the engine slot ----

TEST_F(RouterTest, EngineCommandsWithoutAnEngineDoNothingAndSucceed) {
    // The page may send these at any time, also before a connect or after a disconnect, so an
    // empty slot is no error. The arguments are valid throughout, since bad ones fail with or
    // without an engine.
    for (auto [cmd, args] : std::initializer_list<std::pair<const char*, Json>>{
             {"disconnect", {}},
             {"reconnect_session", {}},
             {"set_transmit", {{"on", true}}},
             {"toggle_transmit", {}},
             {"send_chat", {{"text", "hallo"}}},
             {"rotate_key", {}},
             {"set_channel", {{"name", "Funk 2"}}},
             {"remove_channel", {{"name", "funk 2"}}},
             {"set_peer_volume", {{"userId", "u"}, {"volume", 1}}},
             {"set_master_volume", {{"volume", 1}}},
             {"set_earcon_volume", {{"volume", 1}}},
             {"set_earcon", {{"on", true}}},
             {"set_monitor", {{"on", true}}},
             {"set_low_bandwidth", {{"on", true}}},
             {"set_dsp", {{"cfg", Json::array({true, 0.1, true, 0.1, 2, 1, true, 0.9})}}},
             {"set_input_device", {{"name", nullptr}}},
             {"set_output_device", {}}}) {
        // The {} entries of the table become a null Json, while a command expects an object; they
        // are replaced with an empty one.
        auto r = call(cmd, args.is_null() ? Json::object() : args);
        ASSERT_TRUE(r) << cmd << ": " << error_of(r);
        EXPECT_TRUE(r->is_null()) << cmd;
    }
}

TEST_F(RouterTest, EngineCommandsPostTheirRequests) {
    auto& p = connect_probe();
    ASSERT_TRUE(call("reconnect_session"));
    ASSERT_TRUE(call("rotate_key"));
    ASSERT_TRUE(call("set_transmit", {{"on", true}}));
    ASSERT_TRUE(call("toggle_transmit"));
    ASSERT_TRUE(call("set_channel", {{"name", "  Funk 2 "}}));
    ASSERT_TRUE(call("remove_channel", {{"name", "funk 2"}}));
    ASSERT_TRUE(call("send_chat", {{"text", "  hallo  "}}));
    // The queue keeps the order of the calls. Channel names arrive trimmed, while chat text keeps
    // the blanks around it, because blanks matter there only when the text has nothing else.
    std::vector<Cmd> want{Cmd::Reconnect{},          Cmd::RotateKey{},          Cmd::SetTransmit{true},
                          Cmd::ToggleTransmit{},     Cmd::SetChannel{"Funk 2"}, Cmd::RemoveChannel{"funk 2"},
                          Cmd::SendChat{"  hallo  "}};
    EXPECT_EQ(p.cmds(), want);

    // These settings do not go through the command queue: they are written to values the probe
    // shares with the engine and can be read as soon as the call has returned.
    ASSERT_TRUE(call("set_monitor", {{"on", true}}));
    EXPECT_TRUE(p.monitor->load());
    ASSERT_TRUE(call("set_earcon", {{"on", false}}));
    EXPECT_FALSE(p.earcon->enabled->load());
    ASSERT_TRUE(call("set_low_bandwidth", {{"on", true}}));
    EXPECT_EQ(p.bitrate->load(), 14000u);
    EXPECT_TRUE(p.low_bandwidth->load());
}

// Names are trimmed first, including the no-break space U+00A0, and then counted in characters: 32
// times "ö" is 64 bytes and passes, 33 times fails. Control characters inside are refused, among
// them DEL and the range up to U+009F.
TEST_F(RouterTest, ChannelNameRule) {
    struct Case {
        std::string name;
        std::optional<std::string> handed; // none: the channel error
    } cases[] = {
        {"Funk 2", "Funk 2"},
        {"  Funk 2\u00a0 ", "Funk 2"},
        {std::string(32, 'c'), std::string(32, 'c')},
        {repeat("ö", 32), repeat("ö", 32)},
        {repeat("ö", 33), std::nullopt},
        {std::string(33, 'c'), std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Fu\nnk", std::nullopt},
        {"Funk\u009f", std::nullopt},
        {"Funk\x7f", std::nullopt},
    };
    // The round without an engine comes first, as connect_probe fills the slot for the rest of the
    // test. It shows that a bad name is an error even when there is nothing to send it to.
    for (bool with_engine : {false, true}) {
        EngineProbe* p = with_engine ? &connect_probe() : nullptr;
        for (const auto& c : cases) {
            for (const char* cmd : {"set_channel", "remove_channel"}) {
                auto r = call(cmd, {{"name", c.name}});
                if (c.handed) {
                    EXPECT_TRUE(r) << cmd << " " << c.name;
                } else {
                    EXPECT_EQ(error_of(r), kBadChannel) << cmd << " " << c.name;
                }
            }
            if (p && c.handed) {
                // Each read empties the queue, so a case sees only its own two commands, in the
                // order of the inner loop.
                std::vector<Cmd> want{Cmd::SetChannel{*c.handed}, Cmd::RemoveChannel{*c.handed}};
                EXPECT_EQ(p->cmds(), want) << c.name;
            } else if (p) {
                EXPECT_TRUE(p->cmds().empty()) << c.name;
            }
        }
    }
}

// Finite values are clamped to 0 through 2, so 5 gives 2. 1e39 is a valid double but beyond the
// largest float, about 3.4e38, so it counts as not finite and gives the neutral 1.0 instead of the
// upper limit; -1e39 gives 1.0 too, not 0.
TEST_F(RouterTest, VolumesAreClampedAndNeverRejected) {
    auto& p = connect_probe();
    struct Case {
        Json volume;
        float want;
    } cases[] = {{5, 2.0f}, {-1, 0.0f}, {1e39, 1.0f}, {-1e39, 1.0f}, {0.5, 0.5f}, {2, 2.0f}, {0, 0.0f}};
    for (const auto& c : cases) {
        ASSERT_TRUE(call("set_peer_volume", {{"userId", "peer.1"}, {"volume", c.volume}}));
        EXPECT_EQ(p.gains->peer_gain("peer.1"), c.want) << c.volume;
        ASSERT_TRUE(call("set_master_volume", {{"volume", c.volume}}));
        EXPECT_EQ(p.gains->master_gain(), c.want) << c.volume;
        ASSERT_TRUE(call("set_earcon_volume", {{"volume", c.volume}}));
        EXPECT_EQ(p.earcon->volume_value(), c.want) << c.volume;
    }
    // The user id is checked as given, before the slot is looked at.
    for (const char* bad : {"", " peer", "peer 1", "pe/er", "ü"})
        EXPECT_EQ(error_of(call("set_peer_volume", {{"userId", bad}, {"volume", 1}})), kBadUserId) << bad;
    // The limit is the one connect applies to user ids: 65 bytes are refused and the 64 on the
    // next call pass.
    EXPECT_EQ(error_of(call("set_peer_volume", {{"userId", std::string(65, 'p')}, {"volume", 1}})),
              kBadUserId);
    EXPECT_TRUE(call("set_peer_volume", {{"userId", std::string(64, 'p')}, {"volume", 1}}));
}

TEST_F(RouterTest, DspValuesAreClampedWithTheirDefaultsForNonFinite) {
    auto& p = connect_probe();
    // Builds a complete configuration whose values all lie within their ranges, then applies the
    // changes. Only the changed field can therefore be altered by the router, and a key left out
    // by mistake cannot make the call fail.
    auto cfg = [](Json changes) {
        Json c{{"gate", true},    {"gate_threshold", 0.02}, {"compressor", false}, {"comp_threshold", 0.2},
               {"comp_ratio", 4}, {"comp_makeup", 1.5},     {"limiter", true},     {"limiter_ceiling", 0.9}};
        for (auto& [k, v] : changes.items())
            c[k] = v;
        return c;
    };
    // A finite value goes to the nearer end of its range, one beyond float to the field's default.
    // For comp_ratio, 50 becomes 20 and 0.5 becomes 1, but 1e39 becomes 3. Each field has its own
    // default, so a shared fallback would fail here.
    struct Case {
        Json changes;
        const char* field;
        float want;
    } cases[] = {
        {{{"comp_ratio", 50}}, "comp_ratio", 20.0f},
        {{{"comp_ratio", 1e39}}, "comp_ratio", 3.0f},
        {{{"comp_ratio", 0.5}}, "comp_ratio", 1.0f},
        {{{"gate_threshold", -1}}, "gate_threshold", 0.0f},
        {{{"gate_threshold", 0.7}}, "gate_threshold", 0.5f},
        {{{"gate_threshold", -1e39}}, "gate_threshold", 0.015f},
        {{{"comp_threshold", 0}}, "comp_threshold", 0.01f},
        {{{"comp_threshold", 1e40}}, "comp_threshold", 0.15f},
        {{{"comp_makeup", 9}}, "comp_makeup", 4.0f},
        {{{"comp_makeup", 1e300}}, "comp_makeup", 1.4f},
        {{{"limiter_ceiling", 0.01}}, "limiter_ceiling", 0.05f},
        {{{"limiter_ceiling", 1e39}}, "limiter_ceiling", 0.97f},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(call("set_dsp", {{"cfg", cfg(c.changes)}})) << c.changes;
        const auto got = p.dsp->value;
        // Picks the member by name. The last branch stands for limiter_ceiling and also catches a
        // misspelt or new name, so a case for another field needs its own branch here.
        const float v = std::string_view(c.field) == "comp_ratio"       ? got.comp_ratio
                        : std::string_view(c.field) == "gate_threshold" ? got.gate_threshold
                        : std::string_view(c.field) == "comp_threshold" ? got.comp_threshold
                        : std::string_view(c.field) == "comp_makeup"    ? got.comp_makeup
                                                                        : got.limiter_ceiling;
        EXPECT_EQ(v, c.want) << c.changes;
        EXPECT_FALSE(got.compressor) << "switches pass unchanged";
        EXPECT_TRUE(got.limiter);
    }
    // The array form is read too.
    ASSERT_TRUE(call("set_dsp", {{"cfg", Json::array({false, 0.1, true, 0.3, 25, 2, false, 0.5})}}));
    // The elements follow the member order of DspConfig and go through the same clamping as the
    // keyed form: the ratio of 25 arrives as 20, the other values unchanged.
    EXPECT_EQ(p.dsp->value, (sorventil::audio::DspConfig{false, 0.1f, true, 0.3f, 20.0f, 2.0f, false, 0.5f}));
}

// None stands for the default device, and an unusable name leads there instead of to an error.
// That differs from connect, which refuses a name of 257 bytes. A value of the wrong type still
// fails, as MissingOrMistypedArgumentsFailBeforeTheHandler shows.
TEST_F(RouterTest, DeviceRuleFallsBackToTheDefaultDevice) {
    auto& p = connect_probe();
    struct Case {
        Json args;
        std::optional<std::string> want;
    } cases[] = {
        {Json::object(), std::nullopt},
        {{{"name", nullptr}}, std::nullopt},
        {{{"name", ""}}, std::nullopt},
        {{{"name", "   "}}, std::nullopt},
        {{{"name", std::string(257, 'd')}}, std::nullopt},
        {{{"name", std::string(256, 'd')}}, std::string(256, 'd')},
        {{{"name", "  hw:CARD=x,DEV=0 "}}, "hw:CARD=x,DEV=0"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(call("set_input_device", c.args));
        ASSERT_TRUE(call("set_output_device", c.args));
        auto dev = p.dev_cmds();
        ASSERT_EQ(dev.size(), 2u);
        EXPECT_EQ(std::get<DevCmd::SetInput>(dev[0].cmd).name, c.want) << c.args;
        EXPECT_EQ(std::get<DevCmd::SetOutput>(dev[1].cmd).name, c.want) << c.args;
    }
}

// The text alternates one-byte and two-byte characters, so its first 2000 characters take 3000
// bytes in UTF-8. A cut counted in bytes would leave too few characters, and one inside an "é"
// would break the encoding.
TEST_F(RouterTest, ChatRuleCutsToTwoThousandCharacters) {
    auto& p = connect_probe();
    std::string long_text;
    for (int i = 0; i < 2500; ++i)
        long_text += i % 2 ? "é" : "x";
    ASSERT_TRUE(call("send_chat", {{"text", long_text}}));
    auto cmds = p.cmds();
    ASSERT_EQ(cmds.size(), 1u);
    // A reference into cmds, which is why the result of the read is kept in a variable: the queue
    // itself has already been emptied.
    const auto& sent = std::get<Cmd::SendChat>(cmds[0].v).text;
    EXPECT_EQ(char_count(sent), 2000u);
    EXPECT_EQ(sent, long_text.substr(0, sent.size()));
    for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
        ASSERT_TRUE(call("send_chat", {{"text", blank}}));
        EXPECT_TRUE(p.cmds().empty()) << blank;
    }
    // Only the first 2000 characters count: blanks there and text after them send nothing.
    ASSERT_TRUE(call("send_chat", {{"text", std::string(2000, ' ') + "late"}}));
    EXPECT_TRUE(p.cmds().empty()) << "the kept part is blank";
}

// While a serverless session exists it takes the transmit and chat commands in place of the
// engine. The chat rule still applies before the hand-over: 2100 characters arrive as 2000, and
// the blank text leaves no entry in the log.
TEST_F(RouterTest, ServerlessSessionGoesFirst) {
    auto& p = connect_probe();
    put_serverless();
    ASSERT_TRUE(call("set_transmit", {{"on", true}}));
    ASSERT_TRUE(call("toggle_transmit"));
    ASSERT_TRUE(call("send_chat", {{"text", std::string(2100, 'z')}}));
    ASSERT_TRUE(call("send_chat", {{"text", "  "}}));
    EXPECT_EQ(serverless_log->get(), (std::vector<std::string>{"set_transmit true", "toggle_transmit",
                                                               "send_chat " + std::string(2000, 'z')}));
    EXPECT_TRUE(p.cmds().empty()) << "the engine is not looked at while a serverless session exists";
    // Commands that only the engine has still reach it.
    ASSERT_TRUE(call("rotate_key"));
    EXPECT_EQ(p.cmds().size(), 1u);
}

TEST_F(RouterTest, DisconnectEndsTheEngineFirstThenTheServerlessSession) {
    // With both slots empty, disconnect is still a success with a null reply.
    EXPECT_TRUE(call("disconnect")->is_null());
    auto& p = connect_probe();
    auto s = put_serverless();
    bool engine_ended_first = false;
    // Runs in the session's destructor and notes whether the engine's stop flag was already raised
    // at that moment. If the order were reversed, the flag would still be false.
    s->on_drop = [&] { engine_ended_first = p.stop->load(); };
    // Gives up the test's own reference so that the slot holds the last one. Otherwise the session
    // would outlive the disconnect, and the hook would run only after the check below.
    s.reset();
    ASSERT_TRUE(call("disconnect"));
    EXPECT_TRUE(engine_ended_first);
    EXPECT_TRUE(p.ended());
    std::lock_guard lk(state->serverless.mutex);
    EXPECT_FALSE(state->serverless.value);
}

// ---- stores and commands without a slot ----

TEST_F(RouterTest, PendingDeeplinkIsTakenOnce) {
    EXPECT_TRUE(call("take_pending_deeplink")->is_null());
    EXPECT_TRUE(call("take_pending_deeplink")->is_null());
    {
        // The block releases the store before the next command, which has to take the value out of
        // it.
        std::lock_guard lk(pending_deeplink().mutex);
        pending_deeplink().value = "vorlantix://connect?ws=wss%3A%2F%2Fh&room=r";
    }
    // The link comes back exactly as stored, with its percent escapes untouched. Taking it clears
    // the store, so a page that asks again does not follow the same link twice.
    EXPECT_EQ(*call("take_pending_deeplink"), Value("vorlantix://connect?ws=wss%3A%2F%2Fh&room=r"));
    EXPECT_TRUE(call("take_pending_deeplink")->is_null());
}

TEST_F(RouterTest, BindingRule) {
    EXPECT_EQ(ptt_bindings().value, (Bindings{Binding("F8"), std::nullopt}));
    // The cases build on each other: each expected state includes what earlier cases left behind,
    // so they cannot be reordered or removed singly. Slot 2 does not exist and is ignored with
    // success. A code of 65 bytes, an empty one, null and a missing one clear the slot, while " F9
    // " is stored with its blanks.
    struct Case {
        Json args;
        Bindings want;
    } cases[] = {
        {{{"slot", 1}, {"code", "KeyV"}}, {Binding("F8"), Binding("KeyV")}},
        {{{"slot", 2}, {"code", "KeyX"}}, {Binding("F8"), Binding("KeyV")}},
        {{{"slot", 0}, {"code", ""}}, {std::nullopt, Binding("KeyV")}},
        {{{"slot", 0}, {"code", " F9 "}}, {Binding(" F9 "), Binding("KeyV")}},
        {{{"slot", 0}, {"code", std::string(65, 'k')}}, {std::nullopt, Binding("KeyV")}},
        {{{"slot", 0}, {"code", std::string(64, 'k')}}, {Binding(std::string(64, 'k')), Binding("KeyV")}},
        {{{"slot", 1}, {"code", nullptr}}, {Binding(std::string(64, 'k')), std::nullopt}},
        {{{"slot", 1}}, {Binding(std::string(64, 'k')), std::nullopt}},
    };
    for (auto [cmd, store] :
         {std::pair{"set_ptt_binding", &ptt_bindings()}, std::pair{"set_chan_binding", &chan_bindings()}}) {
        // Both stores go through the same table, so each starts from the state the first case
        // expects, whatever was in it before.
        store->value = Bindings{Binding("F8"), std::nullopt};
        for (const auto& c : cases) {
            auto r = call(cmd, c.args);
            ASSERT_TRUE(r) << error_of(r);
            EXPECT_TRUE(r->is_null());
            EXPECT_EQ(store->value, c.want) << cmd << " " << c.args;
        }
    }
}

TEST_F(RouterTest, CommandsWithoutASlot) {
    EXPECT_EQ(*call("is_store_build"), Value(false));
    // The reply is a pair of arrays, inputs first and outputs second. Comparing the dumped text
    // pins that shape, which a page would read by position.
    EXPECT_EQ(call("list_audio_devices")->dump(), R"([["mic a","mic b"],["speaker"]])");
    EXPECT_TRUE(call("open_download")->is_null());
    EXPECT_EQ(opened, std::vector<std::string>{"https://tandrel.example/download/"});
    // Slot 7 is accepted here although the bindings have only two slots: these commands check the
    // type and range of the number, not whether the slot exists. 4294967295 is the largest percent
    // that can be read.
    for (auto [cmd, args] :
         std::initializer_list<std::pair<const char*, Json>>{{"start_ptt_capture", {{"slot", 1}}},
                                                             {"start_chan_capture", {{"slot", 7}}},
                                                             {"set_ducking", {{"active", true}}},
                                                             {"set_duck_amount", {{"percent", 100}}},
                                                             {"set_duck_amount", {{"percent", 4294967295u}}}})
        EXPECT_TRUE(call(cmd, args)->is_null()) << cmd;
}

TEST_F(RouterTest, NetSelfcheckTrimsAndChecksTheUrl) {
    auto r = call("net_selfcheck", {{"server", "  wss://signal.example/ws  "}});
    ASSERT_TRUE(r) << error_of(r);
    // The dumped text pins the key names and their order. The mixed true and false values would
    // reveal two swapped fields.
    EXPECT_EQ(r->dump(), R"({"signaling":true,"can_send":false,"can_receive":true,"stun":false})");
    EXPECT_EQ(selfchecks, std::vector<std::string>{"wss://signal.example/ws"});
    // Plain ws is accepted for a loopback address only, so the first entry fails while the same
    // form with [::1] passes below. The last entry has that good address followed by a line break,
    // which must not be cut off or let through.
    for (const char* bad :
         {"ws://signal.example/ws", "", "https://x", "wss://", "ws://[::1]:8080/ws\r\nX: 1"})
        EXPECT_EQ(error_of(call("net_selfcheck", {{"server", bad}})), kBadSelfcheckServer) << bad;
    EXPECT_TRUE(call("net_selfcheck", {{"server", "ws://[::1]:8080/ws"}}));
    // Two recorded calls for the two good addresses: the refused ones never reached the self-test.
    EXPECT_EQ(selfchecks.size(), 2u);
}

// ---- the serverless commands ----

TEST_F(RouterTest, ServerlessCommandsFillAndUseTheirSlot) {
    // Without a session there is nothing the answer could belong to, so this command reports an
    // error, unlike transmit or chat with an empty slot.
    EXPECT_EQ(error_of(call("serverless_accept_answer", {{"code", "x"}})), "keine offene Serverless-Sitzung");
    auto& p = connect_probe();

    // The name is handed on with its blanks, as the echoed reply shows; this command does not trim
    // it.
    EXPECT_EQ(*call("serverless_offer", {{"name", " Ann "}}), Value("OFFER- Ann "));
    std::shared_ptr<ServerlessSession> first;
    {
        std::lock_guard lk(state->serverless.mutex);
        // Holding a reference, not just the address, keeps the first session alive. A new session
        // can then not be given the same address, so the comparisons below are reliable.
        first = state->serverless.value;
    }
    ASSERT_TRUE(first);
    EXPECT_TRUE(call("serverless_accept_answer", {{"code", "ANSWER"}})->is_null());

    // The error counts for one build only; the next accept_offer succeeds without resetting it.
    next_serverless_error = "ungültiger Code (kein base64)";
    EXPECT_EQ(error_of(call("serverless_accept_offer", {{"name", "Ben"}, {"code", "%%"}})),
              "ungültiger Code (kein base64)");
    {
        std::lock_guard lk(state->serverless.mutex);
        EXPECT_EQ(state->serverless.value, first) << "a failed build leaves the slot unchanged";
    }
    EXPECT_EQ(*call("serverless_accept_offer", {{"name", "Ben"}, {"code", "CODE"}}), Value("ANSWER-CODE"));
    {
        std::lock_guard lk(state->serverless.mutex);
        EXPECT_NE(state->serverless.value, first);
    }
    first.reset();
    EXPECT_EQ(serverless_log->get(),
              (std::vector<std::string>{"offer  Ann ", "accept_answer ANSWER", "accept_offer Ben %%",
                                        "accept_offer Ben CODE"}));
    // The engine slot was never looked at.
    EXPECT_FALSE(p.stop->load());
    EXPECT_TRUE(p.cmds().empty());
}

TEST_F(RouterTest, ServerlessAcceptAnswerRepliesTheSessionsError) {
    // Built by hand instead of through put_serverless, which takes no error text. The session's
    // own message has to reach the page unchanged, without a prefix from the router.
    auto s = std::make_shared<FakeServerless>(serverless_log, "ungültiger Code (kein UTF-8)");
    {
        std::lock_guard lk(state->serverless.mutex);
        state->serverless.value = s;
    }
    EXPECT_EQ(error_of(call("serverless_accept_answer", {{"code", "AAAA"}})), "ungültiger Code (kein UTF-8)");
}

} // namespace
} // namespace tandrel_lib::testing
