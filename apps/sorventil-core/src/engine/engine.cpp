/*
 * Gives the caller a handle on a running session. Session actions such as chat or channel changes
 * are queued as commands for the engine task, and device changes go to a queue of their own.
 * Volumes, processing settings and flags are written directly into state shared with the audio
 * side, so they do not wait for the task.
 */
#include <algorithm>
#include <cmath>

#include "sorventil/engine.hpp"

namespace sorventil {

Engine::Engine(Sender<audio::DevCmd> dev_tx, Sender<Cmd> cmd_tx, std::shared_ptr<audio::Gains> gains,
               audio::SharedDsp dsp, audio::Flag monitor, audio::Flag stop, audio::SharedU32 bitrate,
               audio::Flag low_bandwidth, std::shared_ptr<audio::Earcon> earcon,
               std::shared_ptr<SessionEnd> end)
    : dev_tx_(std::move(dev_tx)), cmd_tx_(std::move(cmd_tx)), gains_(std::move(gains)), dsp_(std::move(dsp)),
      monitor_(std::move(monitor)), stop_(std::move(stop)), bitrate_(std::move(bitrate)),
      low_bandwidth_(std::move(low_bandwidth)), earcon_(std::move(earcon)), end_(std::move(end)) {}

Engine::~Engine() {
    // The audio threads stop before the engine task learns that the session is over.
    if (stop_)
        stop_->store(true);
    // Dropping the sender lets the command queue close, which the engine task takes as its signal
    // to report the disconnect and end.
    cmd_tx_ = Sender<Cmd>();
}

// The task flips whatever state it finds when it handles the command, so two quick calls cancel
// each other out.
void Engine::toggle_transmit() {
    cmd_tx_.send(Cmd::ToggleTransmit{});
}
void Engine::set_transmit(bool on) {
    cmd_tx_.send(Cmd::SetTransmit{on});
}
void Engine::send_chat(std::string text) {
    cmd_tx_.send(Cmd::SendChat{std::move(text)});
}
void Engine::rotate_key() {
    cmd_tx_.send(Cmd::RotateKey{});
}
void Engine::reconnect() {
    cmd_tx_.send(Cmd::Reconnect{});
}
void Engine::set_channel(std::string name) {
    cmd_tx_.send(Cmd::SetChannel{std::move(name)});
}
void Engine::remove_channel(std::string name) {
    cmd_tx_.send(Cmd::RemoveChannel{std::move(name)});
}

void Engine::set_peer_volume(const std::string& user_id, float volume) {
    gains_->set_peer(user_id, volume);
}
void Engine::set_master_volume(float volume) {
    gains_->set_master(volume);
}
void Engine::set_dsp(const audio::DspConfig& cfg) {
    // The configuration is replaced as a whole under the lock, so a reader holding the same mutex
    // sees no half-written mix.
    std::lock_guard lk(dsp_->mutex);
    dsp_->value = cfg;
}
void Engine::set_monitor(bool on) {
    monitor_->store(on);
}
void Engine::set_earcon(bool on) {
    earcon_->enabled->store(on);
}
void Engine::set_earcon_volume(float volume) {
    // NaN and infinities become 1.0 before clamping, since clamp would let NaN through. 3.0
    // becomes 2.0 and -0.5 becomes 0.0.
    earcon_->store_volume(std::isfinite(volume) ? std::clamp(volume, 0.0f, 2.0f) : 1.0f);
}
void Engine::set_low_bandwidth(bool on) {
    bitrate_->store(on ? 14000u : 0u);
    low_bandwidth_->store(on);
}
void Engine::set_input_device(std::optional<std::string> name) {
    dev_tx_.send(audio::DevCmd{audio::DevCmd::SetInput{std::move(name)}});
}
void Engine::set_output_device(std::optional<std::string> name) {
    dev_tx_.send(audio::DevCmd{audio::DevCmd::SetOutput{std::move(name)}});
}

} // namespace sorventil
