// Channel management: the own channel, the room's channel directory and the channels removed during
// this run, with the two commands and the three kinds of channel message from peers.

#include <algorithm>

#include "task.hpp"

namespace sorventil::engine {

namespace {

bool is_default(std::string_view canon) {
    static const std::string default_canon = canon_channel(kDefaultChannel);
    return canon == default_canon;
}

} // namespace

void EngineTask::publish_dir() {
    io_.chan->set_dir(channel_dir_);
}

bool EngineTask::is_removed(std::string_view canon) const {
    return std::find(removed_channels_.begin(), removed_channels_.end(), canon) != removed_channels_.end();
}

void EngineTask::mark_removed(const std::string& canon) {
    if (is_removed(canon))
        return;
    // A peer can send removals of any names; only the newest marks are kept, as many as a
    // directory holds, so that what a peer makes us keep stays bounded.
    if (removed_channels_.size() >= kMaxChannels)
        removed_channels_.pop_front();
    removed_channels_.push_back(canon);
}

void EngineTask::set_own_channel(const std::string& requested) {
    std::string name = cut_channel(trim_white_space(requested));
    if (name.empty())
        name = std::string(kDefaultChannel);
    own_channel_ = name;
    io_.chan->set_mine(name);
    // Choosing a removed channel brings it back.
    std::erase(removed_channels_, canon_channel(name));
    io_.mesh->broadcast_channel(name);
    if (merge_channels(channel_dir_, {name})) {
        publish_dir();
        io_.mesh->broadcast_channels(channel_dir_);
    }
    notify(UiEvent::Channel{name});
    emit_roster();
}

void EngineTask::remove_channel(const std::string& name) {
    const std::string c = canon_channel(name);
    if (c.empty() || is_default(c) || channel_in_use(c, own_channel_, members_))
        return;
    // Repeated by command: sent and reported again.
    mark_removed(c);
    remove_from_dir(channel_dir_, c);
    publish_dir();
    io_.mesh->broadcast_channel_removed(c);
    notify(UiEvent::ChannelRemoved{c});
}

void EngineTask::on_channels(std::vector<std::string> names) {
    std::erase_if(names, [&](const std::string& n) { return is_removed(canon_channel(n)); });
    // Re-announced only when it grew, so the announcements stop once all directories agree.
    if (!merge_channels(channel_dir_, names))
        return;
    publish_dir();
    io_.mesh->broadcast_channels(channel_dir_);
    notify(UiEvent::Channels{channel_dir_});
}

void EngineTask::on_channel_removed(const std::string& name) {
    const std::string c = canon_channel(name);
    if (c.empty() || is_default(c) || channel_in_use(c, own_channel_, members_))
        return;
    // A tombstone already known ends the flood of re-broadcasts.
    if (is_removed(c))
        return;
    mark_removed(c);
    // Passed on and reported only when it took a name out of the directory: a removal of a name
    // nobody listed changes nothing here, and passing such names on would let one peer's flood
    // travel round the room for ever (the bounded marks forget them again).
    if (!remove_from_dir(channel_dir_, c))
        return;
    publish_dir();
    io_.mesh->broadcast_channel_removed(c);
    notify(UiEvent::ChannelRemoved{c});
}

} // namespace sorventil::engine
