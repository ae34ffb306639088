// The serverless two-party session: the three steps of a call, push-to-talk, chat and the end.

#include "sorventil/serverless.hpp"

#include <chrono>
#include <utility>

#include "gathering.hpp"
#include "serverless_internal.hpp"
#include "tandrel/protocol/ctrl_msg.hpp"

namespace sorventil {

namespace {

// How long gathering may take at most. The ICE agent never reports the end of gathering when the
// STUN server's name does not resolve (offline, or a broken name server); the candidates it has
// found by then (all host candidates) are in the description all the same. Reaching a STUN server
// that does not answer takes the agent about 2.5 s.
constexpr auto kGatheringLimit = std::chrono::seconds(10);

// Sets the description as the local one and, once gathering has completed, gives the code of the
// full description with every local candidate in it (none is sent afterwards).
asio::awaitable<Result<std::string>> local_code(rtc::PeerConnection& pc, rtc::SessionDescription desc) {
    auto gathered = pc.gathering_complete();
    if (auto r = co_await pc.set_local_description(std::move(desc)); !r)
        co_return std::move(r).error();
    co_await await_gathering(gathered, Clock::now() + kGatheringLimit);
    auto local = pc.local_description();
    if (!local)
        co_return Error{"no local description"};
    co_return serverless::encode_code(local->sdp());
}

std::uint64_t unix_seconds() {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

asio::awaitable<void> send_line(std::string text, std::string name, UiSink sink,
                                std::shared_ptr<rtc::DataChannel> ch) {
    if (ch) {
        // A channel that is not open yet, or closed already, loses the line.
        (void)ch->send_text(tandrel::protocol::write_chat_msg({text, unix_seconds()}));
    }
    sink(UiEvent::Chat{std::move(name), std::move(text)});
    co_return;
}

UiSink or_nothing(UiSink sink) {
    return sink ? std::move(sink) : [](UiEvent) {};
}

} // namespace

Serverless::Serverless(Key, std::string name, std::shared_ptr<rtc::PeerConnection> pc, Flag transmit,
                       std::shared_ptr<serverless::ChatSlot> chat, UiSink sink, Flag stop)
    : name_(std::move(name)), pc_(std::move(pc)), transmit_(std::move(transmit)), chat_(std::move(chat)),
      sink_(std::move(sink)), stop_(std::move(stop)) {}

Serverless::~Serverless() {
    // The device, encoder and mixer threads end at once. Every handler holds the connection
    // weakly, so this releases its last reference: the adapter stops it on the runtime (also when
    // the process exits right after), which drops the handlers and ends the remote track readers,
    // and with them the decoder thread. No notification of the session comes after that.
    stop_->store(true);
    pc_.reset();
}

Result<std::shared_ptr<Serverless>> Serverless::build(std::string name, UiSink sink) {
    sink = or_nothing(std::move(sink));
    auto parts = serverless::build_pc(name, sink);
    if (!parts)
        return std::move(parts).error();
    return std::make_shared<Serverless>(Key{}, std::move(name), std::move(parts->pc),
                                        std::move(parts->transmit), std::move(parts->chat), std::move(sink),
                                        std::move(parts->stop));
}

asio::awaitable<Result<ServerlessStart>> Serverless::create_offer(std::string name, UiSink sink) {
    auto built = build(std::move(name), std::move(sink));
    if (!built)
        co_return std::move(built).error();
    // From here on a failure releases the half-built session, which stops its pipeline.
    std::shared_ptr<Serverless> session = std::move(*built);
    auto ch = session->pc_->create_data_channel("chat");
    if (!ch)
        co_return std::move(ch).error();
    serverless::wire_chat(session->chat_, std::move(*ch), session->sink_);
    auto offer = co_await session->pc_->create_offer();
    if (!offer)
        co_return std::move(offer).error();
    auto code = co_await local_code(*session->pc_, std::move(*offer));
    if (!code)
        co_return std::move(code).error();
    co_return ServerlessStart{std::move(session), std::move(*code)};
}

asio::awaitable<Result<ServerlessStart>> Serverless::accept_offer(std::string name, std::string code,
                                                                  UiSink sink) {
    // The devices open first, also when the code then proves invalid.
    auto built = build(std::move(name), std::move(sink));
    if (!built)
        co_return std::move(built).error();
    // From here on a failure releases the half-built session, which stops its pipeline.
    std::shared_ptr<Serverless> session = std::move(*built);
    auto sdp = serverless::decode_code(code);
    if (!sdp)
        co_return std::move(sdp).error();
    auto offer = rtc::SessionDescription::parse_offer(std::move(*sdp));
    if (!offer)
        co_return std::move(offer).error();
    if (auto r = serverless::check_description(offer->sdp(), rtc::SdpType::offer); !r)
        co_return std::move(r).error();
    if (auto r = co_await session->pc_->set_remote_description(std::move(*offer)); !r)
        co_return std::move(r).error();
    auto answer = co_await session->pc_->create_answer();
    if (!answer)
        co_return std::move(answer).error();
    auto answer_code = co_await local_code(*session->pc_, std::move(*answer));
    if (!answer_code)
        co_return std::move(answer_code).error();
    // The offerer's "chat" channel arrives later, through the data-channel handler.
    co_return ServerlessStart{std::move(session), std::move(*answer_code)};
}

asio::awaitable<Result<void>> Serverless::accept_answer(std::string code) {
    auto sdp = serverless::decode_code(code);
    if (!sdp)
        co_return std::move(sdp).error();
    auto answer = rtc::SessionDescription::parse_answer(std::move(*sdp));
    if (!answer)
        co_return std::move(answer).error();
    if (auto r = serverless::check_description(answer->sdp(), rtc::SdpType::answer); !r)
        co_return std::move(r).error();
    // The checks and the handshake then run; the state handler reports how they end.
    auto r = co_await pc_->set_remote_description(std::move(*answer));
    co_return r;
}

void Serverless::set_transmit(bool on) {
    if (transmit_->load() == on)
        return;
    transmit_->store(on);
    sink_(UiEvent::Status{true, on});
}

void Serverless::toggle_transmit() {
    // A read and then a write, not one atomic step: its callers run one at a time.
    const bool on = !transmit_->load();
    transmit_->store(on);
    sink_(UiEvent::Status{true, on});
}

void Serverless::send_chat(std::string text) {
    spawn(send_line(std::move(text), name_, sink_, chat_->get()));
}

} // namespace sorventil
