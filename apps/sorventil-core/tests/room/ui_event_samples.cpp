// Writes the engine's own notifications, as its notification writer puts them on the wire, into one
// JSON file: {"<name>": <notification>, ...}. The page's unit tests read that file as their input, so
// the page and the engine agree on every field through the real writer, not two hand-kept copies.
//   ui_event_samples OUT.json

#include "sorventil/ui_event.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using namespace sorventil;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ui_event_samples OUT.json\n");
        return 2;
    }
    const auto row = [](std::string id, std::string name, bool you, std::optional<std::string> badge,
                        bool speaking, std::string channel) {
        return Participant{std::move(id), std::move(name),    you, std::move(badge),
                           speaking,      std::move(channel), true};
    };
    const std::vector<std::pair<std::string, UiEvent>> samples = {
        {"connected", {UiEvent::Status{true, false}}},
        {"transmitting", {UiEvent::Status{true, true}}},
        {"disconnected", {UiEvent::Status{false, false}}},
        {"roster",
         {UiEvent::Roster{{row("me1", "Ada", true, std::nullopt, false, "Funk 1"),
                           row("bob", "BOB", false, "RELAY (TURN)", false, "Raid"),
                           row("cy", "CY", false, "DIREKT", true, "Funk 1")}}}},
        {"chat_markup", {UiEvent::Chat{"Bob", R"x(<img src=x onerror="alert(1)">)x"}}},
        {"log", {UiEvent::Log{"Raum voll"}}},
        {"net", {UiEvent::Net{3, 41, 77}}},
        {"rekeyed", {UiEvent::Rekeyed{5, "bob"}}},
        {"rekeyed_by_nobody", {UiEvent::Rekeyed{2, ""}}},
        {"signaling_down", {UiEvent::Signaling{false}}},
        {"signaling_up", {UiEvent::Signaling{true}}},
        {"channel", {UiEvent::Channel{"Raid"}}},
        {"channels", {UiEvent::Channels{{"Alpha", " funk 1 ", "Beta"}}}},
        {"channels_alpha_beta", {UiEvent::Channels{{"Alpha", "Beta"}}}},
        {"channel_removed", {UiEvent::ChannelRemoved{"alpha"}}},
        {"room_audio_authority", {UiEvent::RoomAudio{3, true}}},
        {"room_audio_zero", {UiEvent::RoomAudio{0, false}}},
        {"room_audio_none", {UiEvent::RoomAudio{std::nullopt, false}}},
    };
    std::string out = "{\n";
    for (std::size_t i = 0; i < samples.size(); ++i)
        out += "  \"" + samples[i].first + "\": " + to_json(samples[i].second) +
               (i + 1 < samples.size() ? ",\n" : "\n");
    out += "}\n";
    std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
    f << out;
    f.close();
    if (!f) {
        std::fprintf(stderr, "ui_event_samples: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
