/*
 * Keeps one master factor and one factor per peer key, each group under its own mutex; values are
 * clamped to 0 to 2 when set, and a factor never set reads as 1.
 */
#include "sorventil/audio.hpp"

#include <algorithm>

namespace sorventil::audio {

void Gains::set_master(float value) {
    std::lock_guard lk(master.mutex);
    master.value = std::clamp(value, 0.0f, 2.0f);
}

void Gains::set_peer(std::string_view peer, float value) {
    std::lock_guard lk(peers.mutex);
    peers.value.insert_or_assign(std::string(peer), std::clamp(value, 0.0f, 2.0f));
}

float Gains::master_gain() {
    std::lock_guard lk(master.mutex);
    return master.value.value_or(1.0f);
}

float Gains::peer_gain(const std::string& key) {
    std::lock_guard lk(peers.mutex);
    auto it = peers.value.find(key);
    return it == peers.value.end() ? 1.0f : it->second;
}

} // namespace sorventil::audio
