#pragma once
// Channel state: every participant is in one named channel and hears only the peers whose channel
// has the same canonical name. The room shares a directory of known names that each client merges
// from its peers' announcements.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorventil {

inline constexpr std::string_view kDefaultChannel = "Funk 1";
inline constexpr std::size_t kMaxChannelChars = 32; // Unicode scalar values
inline constexpr std::size_t kMaxChannels = 64;     // names in a directory

// Trimmed of Unicode White_Space at both ends, then lower-cased by the full Unicode mapping.
// Input is UTF-8; invalid sequences are kept as U+FFFD.
std::string canon_channel(std::string_view name);

// The first `max_chars` Unicode scalar values of a UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t max_chars);
inline std::string cut_channel(std::string_view name) {
    return cut_chars(name, kMaxChannelChars);
}

// Trims Unicode White_Space at both ends.
std::string trim_white_space(std::string_view text);

// Appends each offered name whose canonical form is new and not empty, stopping at 64 names.
// True when at least one name was appended.
bool merge_channels(std::vector<std::string>& dir, const std::vector<std::string>& names);

// Drops every entry whose canonical form equals `canon`; true when the directory changed.
bool remove_from_dir(std::vector<std::string>& dir, std::string_view canon);

// Shared by the engine task and the mesh. Each part has its own lock and no operation holds two.
class ChanState {
public:
    ChanState();

    std::string mine() const;
    void set_mine(std::string name);

    std::vector<std::string> dir() const;
    void set_dir(std::vector<std::string> names);

    std::optional<std::string> peer(const std::string& peer_id) const;
    void set_peer(const std::string& peer_id, std::string name);
    void remove_peer(const std::string& peer_id);

    // A peer without a recorded channel counts as being in the default channel.
    bool hears(const std::string& peer_id) const;

private:
    // Canonical forms are kept beside the names: hears() runs for every received audio frame.
    struct Named {
        std::string name;
        std::string canon;
    };
    mutable std::mutex mine_m_;
    Named mine_;
    mutable std::mutex dir_m_;
    std::vector<std::string> dir_;
    mutable std::mutex peers_m_;
    std::map<std::string, Named, std::less<>> peers_;
};

} // namespace sorventil
