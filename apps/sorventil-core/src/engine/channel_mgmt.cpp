// Channel management: the own channel, the room's channel directory and the channels removed during
// this run, with the two commands and the three kinds of channel message from peers.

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

void EngineTask::set_own_channel(const std::string& requested) {
    std::string name = cut_channel(trim_white_space(requested));
    if (name.empty())
        name = std::string(kDefaultChannel);
    own_channel_ = name;
    io_.chan->set_mine(name);
    // Choosing a removed channel brings it back.
    if (auto it = removed_channels_.find(canon_channel(name)); it != removed_channels_.end())
        removed_channels_.erase(it);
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
    removed_channels_.insert(c);
    remove_from_dir(channel_dir_, c);
    publish_dir();
    io_.mesh->broadcast_channel_removed(c);
    notify(UiEvent::ChannelRemoved{c});
}

void EngineTask::on_channels(std::vector<std::string> names) {
    std::erase_if(names, [&](const std::string& n) { return removed_channels_.contains(canon_channel(n)); });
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
    if (!removed_channels_.insert(c).second)
        return;
    remove_from_dir(channel_dir_, c);
    publish_dir();
    io_.mesh->broadcast_channel_removed(c);
    notify(UiEvent::ChannelRemoved{c});
}

} // namespace sorventil::engine
