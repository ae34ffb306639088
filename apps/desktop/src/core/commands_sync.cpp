// The commands that run to completion on the thread that delivers the page's calls.

#include "app_state.hpp"
#include "checks.hpp"
#include "router_impl.hpp"

namespace tandrel_lib::commands {

namespace {

using sorventil::Engine;

// Reads one argument or ends the handler with the reader's error.
#define ARG(var, expr)                                                                                       \
    auto var##_read = (expr);                                                                                \
    if (!var##_read)                                                                                         \
        return Error{var##_read.error().message};                                                            \
    auto var = std::move(*var##_read)

// The reply of a command that has no value to give. It is a success, so a handler also returns it
// when no engine or session was there to take the call.
const Value kNull = nullptr;

Result<Value> disconnect(Router::Impl& r, const ArgReader&) {
    {
        // Each slot is emptied under its own lock, and the first lock is gone before the second is
        // taken. Since this path never holds both, it cannot deadlock against code that takes them
        // in another order.
        std::lock_guard lk(r.state->engine.mutex);
        r.state->engine.value.reset();
    }
    {
        std::lock_guard lk(r.state->serverless.mutex);
        r.state->serverless.value.reset();
    }
    return kNull;
}

Result<Value> reconnect_session(Router::Impl& r, const ArgReader&) {
    // With an empty slot the lambda does not run and the page still gets null, so a success here
    // does not prove that a session was reconnected.
    with_engine(r, [](Engine& e) { e.reconnect(); });
    return kNull;
}

Result<Value> set_transmit(Router::Impl& r, const ArgReader& a) {
    // A failed read returns from the handler right here, before a lock is taken or a session is
    // touched.
    ARG(on, a.boolean("on"));
    // Both lambdas borrow `on` by reference. That holds because serverless_first runs at most one
    // of them, and does so before it returns.
    serverless_first(
        r, [&](ServerlessSession& s) { s.set_transmit(on); }, [&](Engine& e) { e.set_transmit(on); });
    return kNull;
}

Result<Value> toggle_transmit(Router::Impl& r, const ArgReader&) {
    serverless_first(
        r, [](ServerlessSession& s) { s.toggle_transmit(); }, [](Engine& e) { e.toggle_transmit(); });
    return kNull;
}

Result<Value> send_chat(Router::Impl& r, const ArgReader& a) {
    ARG(text, a.text("text"));
    auto kept = chat_text(text);
    // A text that chat_text does not keep is dropped quietly: the page gets null rather than an
    // error, and neither session is called.
    if (!kept)
        return kNull;
    serverless_first(
        r, [&](ServerlessSession& s) { s.send_chat(*kept); }, [&](Engine& e) { e.send_chat(*kept); });
    return kNull;
}

Result<Value> rotate_key(Router::Impl& r, const ArgReader&) {
    // Goes to the engine alone, even while a serverless session is in its slot. The same is true
    // of the channel, volume, switch, DSP and device commands below.
    with_engine(r, [](Engine& e) { e.rotate_key(); });
    return kNull;
}

Result<Value> set_channel(Router::Impl& r, const ArgReader& a) {
    ARG(name, a.text("name"));
    // channel_name may fail, and ARG turns that into the command's error. From here on only
    // `checked` is used, so the engine does not see the raw text.
    ARG(checked, channel_name(name));
    with_engine(r, [&](Engine& e) { e.set_channel(checked); });
    return kNull;
}

Result<Value> remove_channel(Router::Impl& r, const ArgReader& a) {
    ARG(name, a.text("name"));
    // The same channel_name step as in set_channel, so that both commands hand the engine names
    // that went through one rule.
    ARG(checked, channel_name(name));
    with_engine(r, [&](Engine& e) { e.remove_channel(checked); });
    return kNull;
}

Result<Value> set_peer_volume(Router::Impl& r, const ArgReader& a) {
    ARG(user_id, a.text("userId"));
    ARG(volume, a.f32("volume"));
    // Both arguments are read before this test, so an unreadable volume is reported ahead of a bad
    // user id. A bad id is an error, while the volume is passed through clamp_volume and not
    // refused.
    if (!valid_user_id(user_id))
        return Error{std::string(kBadUserId)};
    const float v = clamp_volume(volume);
    with_engine(r, [&](Engine& e) { e.set_peer_volume(user_id, v); });
    return kNull;
}

Result<Value> set_master_volume(Router::Impl& r, const ArgReader& a) {
    ARG(volume, a.f32("volume"));
    const float v = clamp_volume(volume);
    with_engine(r, [&](Engine& e) { e.set_master_volume(v); });
    return kNull;
}

Result<Value> set_earcon_volume(Router::Impl& r, const ArgReader& a) {
    ARG(volume, a.f32("volume"));
    const float v = clamp_volume(volume);
    with_engine(r, [&](Engine& e) { e.set_earcon_volume(v); });
    return kNull;
}

Result<Value> set_earcon(Router::Impl& r, const ArgReader& a) {
    ARG(on, a.boolean("on"));
    with_engine(r, [&](Engine& e) { e.set_earcon(on); });
    return kNull;
}

Result<Value> set_monitor(Router::Impl& r, const ArgReader& a) {
    ARG(on, a.boolean("on"));
    with_engine(r, [&](Engine& e) { e.set_monitor(on); });
    return kNull;
}

Result<Value> set_low_bandwidth(Router::Impl& r, const ArgReader& a) {
    ARG(on, a.boolean("on"));
    with_engine(r, [&](Engine& e) { e.set_low_bandwidth(on); });
    return kNull;
}

Result<Value> set_dsp(Router::Impl& r, const ArgReader& a) {
    ARG(cfg, a.dsp("cfg"));
    // Done before with_engine takes the lock, so the engine's mutex is held just for the
    // hand-over.
    const auto clamped = clamp_dsp(cfg);
    with_engine(r, [&](Engine& e) { e.set_dsp(clamped); });
    return kNull;
}

Result<Value> set_input_device(Router::Impl& r, const ArgReader& a) {
    ARG(name, a.opt_text("name"));
    // The name may be absent, and device_choice decides what the engine gets in either case. This
    // handler does not compare the name with the device list.
    auto choice = device_choice(name);
    with_engine(r, [&](Engine& e) { e.set_input_device(choice); });
    return kNull;
}

Result<Value> set_output_device(Router::Impl& r, const ArgReader& a) {
    ARG(name, a.opt_text("name"));
    auto choice = device_choice(name);
    with_engine(r, [&](Engine& e) { e.set_output_device(choice); });
    return kNull;
}

Result<Value> list_audio_devices(Router::Impl& r, const ArgReader&) {
    // Asks the device service and not the engine, so the lists can be had without a session and no
    // slot is locked.
    auto [inputs, outputs] = r.services.list_devices();
    // Value::array forces a list of two lists, inputs first. A plain brace list would turn into an
    // object when both lists hold two names: ["a","b"] and ["c","d"] would become
    // {"a":"b","c":"d"}.
    return Value::array({Value(inputs), Value(outputs)});
}

Result<Value> take_pending_deeplink(Router::Impl&, const ArgReader&) {
    auto& store = pending_deeplink();
    std::lock_guard lk(store.mutex);
    // Reads and empties the store in one step under the lock, so a link is handed out once. The
    // next call gives null unless another link has been stored meanwhile.
    auto link = std::exchange(store.value, std::nullopt);
    return link ? Value(*link) : kNull;
}

Result<Value> open_download(Router::Impl& r, const ArgReader&) {
    // The URL comes from the services and not from the page. The opener returns nothing, so the
    // reply is null whether or not anything was opened.
    r.services.open_url(r.services.download_url);
    return kNull;
}

Result<Value> is_store_build(Router::Impl&, const ArgReader&) {
    return Value(false);
}

// Shared by the two binding commands, which differ only in the store they pass. Each call replaces
// one slot and leaves the other as it was.
Result<Value> set_binding(Slot<Bindings>& store, const ArgReader& a) {
    ARG(slot, a.slot("slot"));
    ARG(code, a.opt_text("code"));
    // Keeps the index below at 0 or 1; slot 2, for example, gets null and changes nothing. Both
    // arguments have been read by now, so an unreadable code is an error even for an ignored slot.
    if (slot > 1)
        return kNull;
    auto value = binding_code(code);
    std::lock_guard lk(store.mutex);
    store.value[slot] = std::move(value);
    return kNull;
}

Result<Value> set_ptt_binding(Router::Impl&, const ArgReader& a) {
    return set_binding(ptt_bindings(), a);
}

Result<Value> set_chan_binding(Router::Impl&, const ArgReader& a) {
    return set_binding(chan_bindings(), a);
}

// No global-hotkey layer and no ducking exist: these read their arguments and do nothing else.
Result<Value> start_capture(Router::Impl&, const ArgReader& a) {
    // Serves both start_ptt_capture and start_chan_capture. An unreadable slot is still an error,
    // and any readable one gets null.
    ARG(slot, a.slot("slot"));
    (void)slot;
    return kNull;
}

Result<Value> set_ducking(Router::Impl&, const ArgReader& a) {
    ARG(active, a.boolean("active"));
    (void)active;
    return kNull;
}

Result<Value> set_duck_amount(Router::Impl&, const ArgReader& a) {
    ARG(percent, a.u32("percent"));
    (void)percent;
    return kNull;
}

#undef ARG

// Rows fill `name` and `sync` and leave `async` null, which is how Router::dispatch tells the two
// shapes apart. The texts are the names callers send, so changing one breaks its callers, while a
// handler can be renamed freely. Names must stay unique across both tables, because the lookup
// stops at the first match.
const Command kSync[] = {
    {"disconnect", disconnect},
    {"reconnect_session", reconnect_session},
    {"set_transmit", set_transmit},
    {"toggle_transmit", toggle_transmit},
    {"send_chat", send_chat},
    {"rotate_key", rotate_key},
    {"set_channel", set_channel},
    {"remove_channel", remove_channel},
    {"set_peer_volume", set_peer_volume},
    {"set_master_volume", set_master_volume},
    {"set_earcon_volume", set_earcon_volume},
    {"set_earcon", set_earcon},
    {"set_monitor", set_monitor},
    {"set_low_bandwidth", set_low_bandwidth},
    {"set_dsp", set_dsp},
    {"set_input_device", set_input_device},
    {"set_output_device", set_output_device},
    {"list_audio_devices", list_audio_devices},
    {"take_pending_deeplink", take_pending_deeplink},
    {"open_download", open_download},
    {"is_store_build", is_store_build},
    {"set_ptt_binding", set_ptt_binding},
    {"set_chan_binding", set_chan_binding},
    {"start_ptt_capture", start_capture},
    {"start_chan_capture", start_capture},
    {"set_ducking", set_ducking},
    {"set_duck_amount", set_duck_amount},
};

} // namespace

std::span<const Command> sync_commands() {
    // The array has static storage, so pointers to its entries and views of its names stay valid
    // after the call.
    return kSync;
}

} // namespace tandrel_lib::commands
