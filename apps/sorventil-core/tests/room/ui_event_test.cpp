/*
 * Checks the exact JSON text that to_json writes for each kind of notification listed here. Each
 * EventCase pairs an event with its expected text, and one parameterized test compares the two as
 * strings. The last argument of the instantiation turns the description of a case into its test
 * name, while PrintTo shows the same description in failure messages. A new case needs only
 * another entry in the list.
 */
#include "sorventil/ui_event.hpp"

#include <gtest/gtest.h>

using namespace sorventil;

struct EventCase {
    const char* what;
    UiEvent event;
    std::string json;
};

// GoogleTest finds this overload through the namespace of EventCase, so it must stay beside the
// struct. Without it a failure would show the parameter as raw bytes.
void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.what;
}

class UiEventJson : public ::testing::TestWithParam<EventCase> {};

// A plain string comparison, so a changed key order or an added space fails as much as a wrong
// value.
TEST_P(UiEventJson, WritesKeysInOrderTypeFirst) {
    EXPECT_EQ(to_json(GetParam().event), GetParam().json);
}

// Empty optionals must appear as null and not be left out, and generation 0 must stay distinct
// from null. Texts containing )" need the R"j( delimiter, since "RELAY (TURN)" would end a plain
// raw string early.
INSTANTIATE_TEST_SUITE_P(
    Variants, UiEventJson,
    ::testing::Values(
        EventCase{
            "roster",
            UiEvent::Roster{{Participant{"a", "Anna", true, std::nullopt, true, "Funk 1", true},
                             Participant{"b", "Bert", false, "RELAY (TURN)", false, "Alpha", false}}},
            R"({"type":"roster","participants":[)"
            R"({"user_id":"a","name":"Anna","you":true,"badge":null,"speaking":true,"channel":"Funk 1","secure":true},)"
            R"j({"user_id":"b","name":"Bert","you":false,"badge":"RELAY (TURN)","speaking":false,"channel":"Alpha","secure":false}]})j"},
        EventCase{"empty roster", UiEvent::Roster{}, R"({"type":"roster","participants":[]})"},
        EventCase{"chat escapes", UiEvent::Chat{"Zoë", "say \"hi\"\\\nnext"},
                  R"({"type":"chat","from":"Zoë","text":"say \"hi\"\\\nnext"})"},
        EventCase{"control chars", UiEvent::Log{std::string("a\x01") + "\tb"},
                  R"({"type":"log","text":"a\u0001\tb"})"},
        EventCase{"status", UiEvent::Status{true, false},
                  R"({"type":"status","connected":true,"transmitting":false})"},
        EventCase{"net max", UiEvent::Net{7, 4294967295u, 0},
                  R"({"type":"net","peers":7,"up_kbps":4294967295,"down_kbps":0})"},
        EventCase{"rekeyed", UiEvent::Rekeyed{3, "bob"}, R"({"type":"rekeyed","generation":3,"by":"bob"})"},
        EventCase{"signaling", UiEvent::Signaling{false}, R"({"type":"signaling","up":false})"},
        EventCase{"channel", UiEvent::Channel{"Funk 1"}, R"({"type":"channel","mine":"Funk 1"})"},
        EventCase{"channels", UiEvent::Channels{{"Funk 1", "Äther"}},
                  R"({"type":"channels","names":["Funk 1","Äther"]})"},
        EventCase{"channel removed", UiEvent::ChannelRemoved{"alpha"},
                  R"({"type":"channel_removed","name":"alpha"})"},
        EventCase{"no room key", UiEvent::RoomAudio{std::nullopt, false},
                  R"({"type":"room_audio","gen":null,"authority":false})"},
        EventCase{"generation zero", UiEvent::RoomAudio{0u, true},
                  R"({"type":"room_audio","gen":0,"authority":true})"},
        EventCase{"device switched", UiEvent::Device{true, "USB Audio", std::nullopt},
                  R"({"type":"device","direction":"input","name":"USB Audio","error":null})"},
        EventCase{
            "device switch refused", UiEvent::Device{false, std::nullopt, "Output-Device 'x' nicht gefunden"},
            R"({"type":"device","direction":"output","name":null,"error":"Output-Device 'x' nicht gefunden"})"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores and must be unique: "net max"
        // becomes "net_max". Two descriptions that differ only in punctuation would collide.
        std::string n = info.param.what;
        for (auto& c : n)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return n;
    });
