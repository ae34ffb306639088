// The control channel's handlers between two participants, wired to each other in memory.

#include <gtest/gtest.h>

#include <deque>

#include "sorventil/mesh.hpp"
#include "tandrel/protocol/base64.hpp"

namespace {

using namespace sorventil;
namespace proto = tandrel::protocol;

// Takes events until the queue has none ready, without waiting. They are consumed, so the next
// call returns just what was reported in between.
std::vector<MeshEvent> drain(Receiver<MeshEvent>& rx) {
    std::vector<MeshEvent> out;
    for (auto p = rx.try_recv(); p.item; p = rx.try_recv())
        out.push_back(std::move(*p.item));
    return out;
}

struct End {
    explicit End(std::string id) : id(id), crypto(std::make_shared<PeerCrypto>(id)) {}
    std::string id;
    std::shared_ptr<PeerCrypto> crypto;
    std::shared_ptr<ChanState> chan = std::make_shared<ChanState>();
    std::pair<Sender<MeshEvent>, Receiver<MeshEvent>> events = unbounded<MeshEvent>();
    std::deque<std::string> outbox; // what this end sent, not yet delivered
    // The callback holds a pointer to this End, so the End must stay in place for as long as the
    // callback is used.
    mesh::CtrlSend send() {
        return [this](std::string t) { outbox.push_back(std::move(t)); };
    }
};

// "anna" < "bert": anna starts the handshake.
class Ctrl : public ::testing::Test {
protected:
    End a{"anna"};
    End b{"bert"};

    // Plays the arrival of one text at `to`, with `from` as the sender. Whatever the handler
    // answers lands in to.outbox and is not delivered until someone carries it across.
    void deliver_to(End& to, End& from, std::string_view text) {
        mesh::on_ctrl_message(from.id, text, to.send(), to.events.first, *to.chan, *to.crypto);
    }
    // Carries every queued message across until both outboxes are empty.
    void pump() {
        // Handlers add to the outboxes while this runs. Anna's hello goes over in the first pair,
        // bert's reply lands in his outbox and is carried by the second pair of the same round;
        // anything anna sends in return needs another round.
        while (!a.outbox.empty() || !b.outbox.empty()) {
            for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}})
                while (!from->outbox.empty()) {
                    auto t = std::move(from->outbox.front());
                    from->outbox.pop_front();
                    deliver_to(*to, *from, t);
                }
        }
    }
    void handshake() {
        mesh::on_ctrl_open(b.id, a.send(), *a.chan, *a.crypto);
        mesh::on_ctrl_open(a.id, b.send(), *b.chan, *b.crypto);
        pump();
        ASSERT_TRUE(a.crypto->is_secure(b.id));
        ASSERT_TRUE(b.crypto->is_secure(a.id));
        // Removes the events of the handshake itself, so that a test can compare the queue with
        // exactly what it caused afterwards.
        drain(a.events.second);
        drain(b.events.second);
    }
    // Needs a session between the two. The inner text is sealed unread, so tests can also wrap
    // things that are no valid message or are an enc message already. The result is returned, not
    // queued.
    std::string sealed_for(End& from, End& to, const std::string& inner) {
        auto s = from.crypto->seal(
            to.id, std::span(reinterpret_cast<const std::uint8_t*>(inner.data()), inner.size()));
        EXPECT_TRUE(s);
        return proto::write_ctrl_msg(proto::CtrlMsg::Enc{proto::base64_encode(*s)});
    }
};

std::string tag_of(const std::string& json) {
    auto m = proto::read_ctrl_msg(json);
    if (!m)
        return "?";
    // The position in this table is the index of the alternative in the message variant, so both
    // must keep the same order.
    static const char* names[] = {"chat",      "channel",   "channels", "channel-removed",
                                  "kem-hello", "kem-reply", "enc",      "room-key"};
    return names[m->v.index()];
}

TEST_F(Ctrl, OpenSendsHelloOnlyFromSmallerIdAndHandshakeReportsSecureOnBothSides) {
    // Set before the channel opens, because opening is what announces the current channel and the
    // directory.
    a.chan->set_mine("Funk 2");
    a.chan->set_dir({"Funk 1", "Funk 2"});
    mesh::on_ctrl_open(b.id, a.send(), *a.chan, *a.crypto);
    mesh::on_ctrl_open(a.id, b.send(), *b.chan, *b.crypto);
    // The outboxes are read without being emptied, so pump still has the same messages to deliver.
    std::vector<std::string> sent_a, sent_b;
    for (auto& t : a.outbox)
        sent_a.push_back(tag_of(t));
    for (auto& t : b.outbox)
        sent_b.push_back(tag_of(t));
    EXPECT_EQ(sent_a, (std::vector<std::string>{"kem-hello", "channel", "channels"}));
    EXPECT_EQ(sent_b, (std::vector<std::string>{"channel", "channels"}));

    pump();
    EXPECT_TRUE(a.crypto->is_secure(b.id));
    EXPECT_TRUE(b.crypto->is_secure(a.id));
    const auto ev_a = drain(a.events.second);
    const auto ev_b = drain(b.events.second);
    auto has = [](const std::vector<MeshEvent>& v, const MeshEvent& e) {
        return std::find(v.begin(), v.end(), e) != v.end();
    };
    EXPECT_TRUE(has(ev_a, MeshEvent::Secure{"bert"}));
    EXPECT_TRUE(has(ev_b, MeshEvent::Secure{"anna"}));
    EXPECT_TRUE(has(ev_b, MeshEvent::PeerChannel{"anna", "Funk 2"}));
    EXPECT_TRUE(has(ev_b, (MeshEvent::Channels{{"Funk 1", "Funk 2"}})));
    // The announcement is not just reported as an event, it is also remembered in bert's channel
    // state.
    EXPECT_EQ(b.chan->peer("anna"), "Funk 2");
}

TEST_F(Ctrl, ReplyGoesOutBeforeSecureIsReported) {
    mesh::on_ctrl_open(b.id, a.send(), *a.chan, *a.crypto);
    // The hello is the first thing anna queues on opening, ahead of her channel announcements.
    const auto hello = a.outbox.front();
    bool reply_sent_first = false;
    mesh::CtrlSend send = [&](std::string t) {
        // Looks into the event queue at the very moment the reply is sent. If Secure had been
        // reported earlier, try_recv would take it, the flag would stay false and the comparison
        // at the end would find the queue empty.
        if (tag_of(t) == "kem-reply")
            reply_sent_first = !b.events.second.try_recv().item;
    };
    mesh::on_ctrl_message(a.id, hello, send, b.events.first, *b.chan, *b.crypto);
    EXPECT_TRUE(reply_sent_first);
    EXPECT_EQ(drain(b.events.second), std::vector<MeshEvent>{MeshEvent::Secure{"anna"}});
}

// The message is a function so that it is built right before its delivery; sealed cases are
// thereby sealed in the order in which they arrive. An empty `expected` means that the message is
// dropped silently.
struct LimitCase {
    const char* what;
    std::function<std::string()> message;
    std::vector<MeshEvent> expected;
};

// Measures the message with an empty text and fills the rest with 'x', which takes one byte in
// JSON, so the result has exactly total_bytes. The total must not be smaller than the empty
// message, or the subtraction would wrap around.
std::string padded_chat(std::size_t total_bytes) {
    const auto base = proto::write_ctrl_msg(proto::CtrlMsg::Chat{{"", 0}});
    return proto::write_ctrl_msg(proto::CtrlMsg::Chat{{std::string(total_bytes - base.size(), 'x'), 0}});
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST_F(Ctrl, PlainMessagesFollowTheLimits) {
    const std::string name40 = "  Kanal mit einem sehr langen Namen ääää"; // 40 characters, leading blanks
    // Each "ä" takes two bytes, hence 44 bytes for 40 characters. This also checks that the source
    // text is compiled as UTF-8.
    ASSERT_EQ(name40.size(), 44u);
    std::vector<std::string> names70;
    // Both limits apply to this list: it has more than 64 names, and each is 42 or 43 characters
    // long, above the 32 that are kept. With some 3200 bytes in all, the message stays below the
    // size limit.
    for (int i = 0; i < 70; ++i)
        names70.push_back("n" + std::to_string(i) + std::string(40, 'y'));
    std::vector<std::string> names64;
    // The expected names come from cut_channel itself, so this case proves that the cut is
    // applied; the length of the cut is pinned by the literal in the channel case.
    for (int i = 0; i < 64; ++i)
        names64.push_back(cut_channel(names70[i]));
    const std::string key31 = proto::base64_encode(std::vector<std::uint8_t>(31, 7));
    const std::string key32 = proto::base64_encode(std::vector<std::uint8_t>(32, 7));

    // The first case meets two limits: a message of 8192 bytes is still read, but its text is then
    // cut to 2000 characters. One more byte and nothing is reported at all.
    const std::vector<LimitCase> cases = {
        {"8192 bytes are read",
         [] { return padded_chat(8192); },
         {MeshEvent::Chat{"anna", std::string(2000, 'x')}}},
        {"8193 bytes are dropped", [] { return padded_chat(8193); }, {}},
        {"bare chat line",
         [] { return std::string(R"({"text":"moin","ts":17})"); },
         {MeshEvent::Chat{"anna", "moin"}}},
        {"chat cut to 2000 characters",
         [] {
             // Tells characters from bytes: 2500 letters are 5000 bytes, which passes the size
             // limit, and the 2000 that remain are 4000 bytes. A cut by bytes would leave 1000
             // letters.
             return proto::write_ctrl_msg(proto::CtrlMsg::Chat{{repeat("ä", 2500), 1}});
         },
         {MeshEvent::Chat{"anna", repeat("ä", 2000)}}},
        {"channel cut to 32 characters, not trimmed",
         [&] { return proto::write_ctrl_msg(proto::CtrlMsg::Channel{name40}); },
         {MeshEvent::PeerChannel{"anna", "  Kanal mit einem sehr langen Na"}}},
        {"channels keeps 64 names",
         [&] { return proto::write_ctrl_msg(proto::CtrlMsg::Channels{names70}); },
         {MeshEvent::Channels{names64}}},
        {"channel-removed cut",
         [&] { return proto::write_ctrl_msg(proto::CtrlMsg::ChannelRemoved{name40}); },
         {MeshEvent::ChannelRemoved{"  Kanal mit einem sehr langen Na"}}},
        {"room key in plain is ignored",
         [&] {
             // The key has the proper length, so it is refused for arriving unsealed and for
             // nothing else.
             return proto::write_ctrl_msg(proto::CtrlMsg::RoomKey{3, key32});
         },
         {}},
        {"not JSON", [] { return std::string("{\"t\":\"chat\""); }, {}},
        {"unknown tag", [] { return std::string(R"({"t":"noise","name":"x"})"); }, {}},
        {"hello with a 31-byte X25519 key",
         [&] {
             return proto::write_ctrl_msg(
                 proto::CtrlMsg::KemHello{proto::base64_encode(std::vector<std::uint8_t>(1184, 1)), key31});
         },
         {}},
        {"hello with bad base64",
         [&] {
             // '@' is outside the base64 alphabet, while the second field is well formed, so the
             // first one alone causes the drop.
             return proto::write_ctrl_msg(proto::CtrlMsg::KemHello{"@@@", key32});
         },
         {}},
        {"reply nobody asked for",
         [&] {
             // No channel has been opened in this test, so bert has sent no hello that a reply
             // could belong to.
             return proto::write_ctrl_msg(proto::CtrlMsg::KemReply{key32, key32});
         },
         {}},
        {"enc without a session", [&] { return proto::write_ctrl_msg(proto::CtrlMsg::Enc{key32}); }, {}},
    };
    // The cases share one receiving end, so its state carries over from case to case. Clearing the
    // outbox keeps a failure in one case from failing the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        deliver_to(b, a, c.message());
        EXPECT_EQ(drain(b.events.second), c.expected);
        EXPECT_TRUE(b.outbox.empty()) << "nothing is ever answered with an error";
        b.outbox.clear();
    }
    // The last accepted channel message still stands: none of the dropped messages after it
    // changed the remembered channel.
    EXPECT_EQ(b.chan->peer("anna"), "  Kanal mit einem sehr langen Na");
}

TEST_F(Ctrl, SealedMessagesOpenOnlyForTheirSessionAndOnlyOnce) {
    handshake();
    const auto key = RoomKey::generate(9, "anna");
    std::array<std::uint8_t, 32> raw{};
    std::copy(key.key.data(), key.key.data() + 32, raw.begin());
    const auto room_key = proto::write_ctrl_msg(proto::CtrlMsg::RoomKey{9, proto::base64_encode(raw)});

    // A room key travels only sealed.
    const auto enc = sealed_for(a, b, room_key);
    deliver_to(b, a, enc);
    auto got = drain(b.events.second);
    EXPECT_EQ(got, std::vector<MeshEvent>{(MeshEvent::RoomKeyReceived{"anna", key.key, 9})});
    // The same text over the same session: it opened a moment ago, and the second time it yields
    // no event.
    deliver_to(b, a, enc); // replayed
    EXPECT_TRUE(drain(b.events.second).empty());
    // The key crosses queues in a buffer that is wiped behind it.
    ASSERT_EQ(got.size(), 1u);
    // got[0] is read after the move on purpose: moving must leave an empty Key behind, while the
    // key itself is intact in the new place.
    MeshEvent taken = std::move(got[0]);
    EXPECT_TRUE(std::get<MeshEvent::RoomKeyReceived>(got[0].v).key == Key{});
    EXPECT_TRUE(std::get<MeshEvent::RoomKeyReceived>(taken.v).key == key.key);

    // Sealed properly further down, so that the length of the key is the one thing wrong with it.
    const std::string key31 = proto::write_ctrl_msg(
        proto::CtrlMsg::RoomKey{9, proto::base64_encode(std::vector<std::uint8_t>(31, 1))});
    const std::vector<LimitCase> cases = {
        {"sealed chat",
         [&] {
             return sealed_for(a, b, proto::write_ctrl_msg(proto::CtrlMsg::Chat{{"leise", 2}}));
         },
         {MeshEvent::Chat{"anna", "leise"}}},
        {"plain chat while a session exists",
         [&] {
             // Having a session does not make plain chat unacceptable; the room key is the message
             // that must come sealed.
             return proto::write_ctrl_msg(proto::CtrlMsg::Chat{{"laut", 2}});
         },
         {MeshEvent::Chat{"anna", "laut"}}},
        {"sealed channel",
         [&] { return sealed_for(a, b, proto::write_ctrl_msg(proto::CtrlMsg::Channel{"Funk 3"})); },
         {MeshEvent::PeerChannel{"anna", "Funk 3"}}},
        {"sealed 31-byte room key", [&] { return sealed_for(a, b, key31); }, {}},
        {"sealed bare chat line", [&] { return sealed_for(a, b, R"({"text":"x","ts":1})"); }, {}},
        {"handshake inside enc",
         [&] {
             return sealed_for(a, b, proto::write_ctrl_msg(proto::CtrlMsg::KemReply{"AA==", "AA=="}));
         },
         {}},
        {"enc inside enc", [&] { return sealed_for(a, b, sealed_for(a, b, room_key)); }, {}},
        {"tampered",
         [&] {
             // The payload is sealed correctly, then one bit of the last byte is flipped before
             // encoding. That is enough to keep it from opening.
             auto s = a.crypto->seal(b.id, std::vector<std::uint8_t>{'{', '}'});
             (*s)[s->size() - 1] ^= 1;
             return proto::write_ctrl_msg(proto::CtrlMsg::Enc{proto::base64_encode(*s)});
         },
         {}},
        {"long multi-byte chat whose enc exceeds 8192 bytes",
         [&] {
             // 2000 characters are within the chat limit, but they take 8000 bytes, and base64
             // turns 8000 bytes into 10668. The enc message is therefore over 8192 bytes and is
             // dropped before it is opened.
             return sealed_for(a, b, proto::write_ctrl_msg(proto::CtrlMsg::Chat{{repeat("😀", 2000), 3}}));
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        deliver_to(b, a, c.message());
        EXPECT_EQ(drain(b.events.second), c.expected);
    }
}

TEST_F(Ctrl, EncSealedForAnotherPairOpensToNothing) {
    handshake();
    End c{"carl"};
    mesh::on_ctrl_open(c.id, a.send(), *a.chan, *a.crypto);
    // Carry anna's hello to carl and carl's reply back to anna.
    std::deque<std::string> to_c;
    // Takes the messages out first, so that anna's outbox afterwards holds only what she sends in
    // response to carl.
    to_c.swap(a.outbox);
    for (auto& t : to_c)
        mesh::on_ctrl_message(a.id, t, c.send(), c.events.first, *c.chan, *c.crypto);
    for (auto& t : c.outbox)
        mesh::on_ctrl_message(c.id, t, a.send(), a.events.first, *a.chan, *a.crypto);
    ASSERT_TRUE(a.crypto->is_secure("carl"));
    const auto for_carl = sealed_for(a, c, proto::write_ctrl_msg(proto::CtrlMsg::Chat{{"nur carl", 1}}));
    // Bert has a secure session with anna himself, so the line fails because it was sealed for
    // another session, not for lack of one.
    deliver_to(b, a, for_carl);
    EXPECT_TRUE(drain(b.events.second).empty());
}

// A line that a silent link may have delivered is sent again over its successor: shown once. The
// same line twice over one link is two lines (typed twice within a second).
TEST_F(Ctrl, AChatLineSentAgainOverTheNextLinkIsShownOnce) {
    handshake();
    // Shared by the gates of successive links, because recognising a repeated line needs the
    // memory of the link before.
    auto seen = std::make_shared<mesh::ChatSeen>();
    // Binds a gate to one link number. The gate returns true for a line that is to be shown;
    // new_link must be called anew for each link, since repeats are judged by it.
    auto gate_of = [&](std::uint64_t link) -> mesh::ChatGate {
        return [seen, link, peer = a.id](const proto::ChatMsg& c) { return seen->first_time(peer, link, c); };
    };
    const auto first = gate_of(seen->new_link(a.id));
    const auto chat = [&](std::string text, std::uint64_t ts) {
        return proto::write_ctrl_msg(proto::CtrlMsg::Chat{{std::move(text), ts}});
    };
    // Delivers the texts through the given gate and returns the chat lines that were shown, in
    // order. Other events are discarded.
    auto shown = [&](const mesh::ChatGate& gate, const std::vector<std::string>& texts) {
        for (const auto& t : texts)
            mesh::on_ctrl_message(a.id, t, b.send(), b.events.first, *b.chan, *b.crypto, gate);
        std::vector<std::string> out;
        for (auto& e : drain(b.events.second))
            if (auto* c = std::get_if<MeshEvent::Chat>(&e.v))
                out.push_back(c->text);
        return out;
    };
    EXPECT_EQ(shown(first, {sealed_for(a, b, chat("ok", 100)), sealed_for(a, b, chat("ok", 100)),
                            sealed_for(a, b, chat("weg?", 101))}),
              (std::vector<std::string>{"ok", "ok", "weg?"}));
    // The first link brought "ok" of second 100 twice and "weg?" of 101 once. Of the five lines
    // below, the first three use up those copies and stay hidden; the fourth and fifth are the
    // ones shown.
    const auto second = gate_of(seen->new_link(a.id));
    // Sent again: the two lines of second 100 and the one of 101 once each; a third "ok" of second
    // 100 and the same text at another time are new; plain and sealed alike.
    EXPECT_EQ(shown(second,
                    {sealed_for(a, b, chat("ok", 100)), chat("weg?", 101), sealed_for(a, b, chat("ok", 100)),
                     sealed_for(a, b, chat("ok", 100)), chat("weg?", 102)}),
              (std::vector<std::string>{"ok", "weg?"}));
    // Another peer's lines are its own.
    EXPECT_TRUE(seen->first_time("carl", seen->new_link("carl"), {"ok", 100}));
    // A peer that left is forgotten; what it sends after coming back is new.
    seen->forget(a.id);
    EXPECT_EQ(shown(gate_of(seen->new_link(a.id)), {chat("weg?", 101)}), std::vector<std::string>{"weg?"});
}

TEST(ChatSeen, KeepsAtMostItsLinesPerPeer) {
    mesh::ChatSeen seen;
    const auto one = seen.new_link("anna");
    for (std::uint64_t i = 0; i < mesh::ChatSeen::kLines + 10; ++i)
        EXPECT_TRUE(seen.first_time("anna", one, {"zeile", i}));
    // Needs a second link, because a repeat within one link is shown anyway and would prove
    // nothing about what is remembered.
    const auto two = seen.new_link("anna");
    // The oldest ten are no longer known: sent again, they are shown again.
    EXPECT_TRUE(seen.first_time("anna", two, {"zeile", 0}));
    // The newest line, still remembered, so its repeat over the second link is held back.
    EXPECT_FALSE(seen.first_time("anna", two, {"zeile", mesh::ChatSeen::kLines + 9}));
}

TEST(Dispatch, ClosedEventQueueIsIgnored) {
    ChanState chan;
    auto [tx, rx] = unbounded<MeshEvent>();
    { auto gone = std::move(rx); }
    // The receiver has been destroyed, so the event has nowhere to go. The channel state must be
    // updated all the same.
    mesh::dispatch_inner("anna", proto::CtrlMsg::Channel{"Funk 2"}, tx, chan);
    EXPECT_EQ(chan.peer("anna"), "Funk 2");
}

} // namespace
