// SDP text in and out of the stack, and the interop repairs applied to remote offers.

#include "state.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace sorventil::rtc {

namespace sdp {

// Besides the stack's own parsing this demands v= first, and o= and s= each at the start of a
// line, which is why the searches include the newline before them. The result owns the message; a
// caller that hands it to the stack must release it, as to_gst does.
Result<gst::Sdp> parse(const std::string& text) {
    // The stack's parser accepts almost anything; demand the mandatory leading lines ourselves.
    std::string_view t(text);
    if (!t.starts_with("v=0\r\n") && !t.starts_with("v=0\n"))
        return Error{"invalid SDP: no version line"};
    if (t.find("\no=") == std::string_view::npos || t.find("\ns=") == std::string_view::npos)
        return Error{"invalid SDP: no origin or session name"};
    GstSDPMessage* raw = nullptr;
    if (gst_sdp_message_new(&raw) != GST_SDP_OK)
        return Error{"out of memory"};
    gst::Sdp m(raw);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                     static_cast<guint>(text.size()), m.get()) != GST_SDP_OK)
        return Error{"invalid SDP"};
    if (gst_sdp_message_get_origin(m.get()) == nullptr ||
        gst_sdp_message_get_origin(m.get())->sess_id == nullptr)
        return Error{"invalid SDP: bad origin line"};
    return m;
}

std::string text(const GstSDPMessage* m) {
    gst::GString s(gst_sdp_message_as_text(m));
    return s ? std::string(s.get()) : std::string();
}

// Gives null when the text does not parse, so callers must check. The new description takes over
// the message, hence the release.
gst::Desc to_gst(const SessionDescription& d) {
    auto m = parse(d.sdp());
    if (!m)
        return nullptr;
    return gst::Desc(gst_webrtc_session_description_new(
        d.type() == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, m->release()));
}

// Any type but an offer becomes an answer, provisional answers included.
SessionDescription from_gst(const GstWebRTCSessionDescription* d) {
    return Access::make(d->type == GST_WEBRTC_SDP_TYPE_OFFER ? SdpType::offer : SdpType::answer,
                        text(d->sdp));
}

namespace {
const GstSDPMedia* first_audio(const GstSDPMessage* m) {
    for (guint i = 0; i < gst_sdp_message_medias_len(m); ++i) {
        const GstSDPMedia* media = gst_sdp_message_get_media(m, i);
        if (const char* kind = gst_sdp_media_get_media(media); kind && std::strcmp(kind, "audio") == 0)
            return media;
    }
    return nullptr;
}

// Compares as text, so a format that is not a number is simply no match.
bool lists_format(const GstSDPMedia* media, int pt) {
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f)
        if (const char* fmt = gst_sdp_media_get_format(media, f); fmt && std::to_string(pt) == fmt)
            return true;
    return false;
}

// The payload type of an rtpmap value "<pt> opus/48000/2" (the name in any case, nothing after it).
std::optional<int> opus_of(const char* value) {
    int pt = -1;
    char name[32] = {};
    unsigned rate = 0, channels = 0;
    int end = 0;
    // %n is not counted in the result, so 4 means that all fields were read, and only then is end
    // valid. "111 opus/48000/2" gives 111; "111 opus/48000" stops at 3 fields, and anything after
    // the channel count fails the test for the closing zero.
    if (std::sscanf(value, "%d %31[^/]/%u/%u%n", &pt, name, &rate, &channels, &end) != 4 || pt < 0 ||
        pt > 127 || value[end] != '\0')
        return std::nullopt;
    if (g_ascii_strcasecmp(name, "opus") != 0 || rate != 48000 || channels != 2)
        return std::nullopt;
    return pt;
}
} // namespace

// Goes by the order of the rtpmap lines, not of the formats in the media line. A mapping whose
// payload type the section does not list is passed over and the search goes on.
std::optional<int> offered_opus_payload(const GstSDPMessage* m) {
    const GstSDPMedia* media = first_audio(m);
    if (media == nullptr)
        return std::nullopt;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
        if (std::strcmp(attr->key, "rtpmap") != 0 || attr->value == nullptr)
            continue;
        if (auto pt = opus_of(attr->value); pt && lists_format(media, *pt))
            return pt;
    }
    return std::nullopt;
}

Result<void> check_audio(const GstSDPMessage* m) {
    const GstSDPMedia* media = first_audio(m);
    if (media == nullptr)
        return Error{"invalid SDP: no audio section"};
    // offered_opus_payload would refuse this too; the separate test only gives the more exact
    // message.
    if (gst_sdp_media_get_attribute_val(media, "rtpmap") == nullptr)
        return Error{"invalid SDP: the audio section maps no payload type"};
    if (!offered_opus_payload(m))
        return Error{"invalid SDP: the audio section offers no opus/48000/2"};
    return {};
}

namespace {
const char* media_attr(const GstSDPMedia* media, const char* key) {
    return gst_sdp_media_get_attribute_val(media, key);
}

// Replaces the first attribute with this key, or adds one if there is none. The replacement takes
// over the strings that attr holds, so attr is not cleared here.
void set_media_attr(GstSDPMedia* media, const char* key, const std::string& value) {
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
        if (std::strcmp(gst_sdp_media_get_attribute(media, a)->key, key) == 0) {
            GstSDPAttribute attr;
            gst_sdp_attribute_set(&attr, key, value.c_str());
            gst_sdp_media_replace_attribute(media, a, &attr);
            return;
        }
    }
    gst_sdp_media_add_attribute(media, key, value.c_str());
}
} // namespace

// For "BUNDLE 0 1" the section with mid 0 is the tagged one, and its ufrag and pwd are written
// over those of mid 1. Sections outside the group keep theirs, and a listed mid without a section
// is skipped.
void unify_bundle_credentials(GstSDPMessage* m) {
    const char* group = gst_sdp_message_get_attribute_val(m, "group");
    if (group == nullptr || !std::string_view(group).starts_with("BUNDLE "))
        return;
    gchar** mids = g_strsplit(group + 7, " ", -1);
    std::vector<std::string> bundle;
    for (gchar** p = mids; p && *p; ++p)
        if (**p)
            bundle.emplace_back(*p);
    g_strfreev(mids);
    if (bundle.size() < 2)
        return;
    auto find = [&](const std::string& mid) -> GstSDPMedia* {
        for (guint i = 0; i < gst_sdp_message_medias_len(m); ++i) {
            auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(m, i));
            const char* v = media_attr(media, "mid");
            if (v && mid == v)
                return media;
        }
        return nullptr;
    };
    GstSDPMedia* tagged = find(bundle.front());
    if (tagged == nullptr)
        return;
    const char* ufrag = media_attr(tagged, "ice-ufrag");
    const char* pwd = media_attr(tagged, "ice-pwd");
    if (ufrag == nullptr || pwd == nullptr)
        return; // session-level credentials apply to every section already
    // Copied, because ufrag and pwd point into the message, whose attributes the loop replaces.
    const std::string u(ufrag), p(pwd);
    for (std::size_t i = 1; i < bundle.size(); ++i) {
        if (GstSDPMedia* media = find(bundle[i])) {
            set_media_attr(media, "ice-ufrag", u);
            set_media_attr(media, "ice-pwd", p);
        }
    }
}

bool names_hidden_host(std::string_view candidate) {
    if (candidate.starts_with("candidate:"))
        candidate.remove_prefix(10);
    // foundation component transport priority address port typ ...
    std::size_t pos = 0;
    // Four spaces on, pos stands at the address: in "1 1 udp 2113937151 ab.local 5000 typ host"
    // that is ab.local. A line with fewer fields counts as naming no hidden host.
    for (int field = 0; field < 4; ++field) {
        pos = candidate.find(' ', pos);
        if (pos == std::string_view::npos)
            return false;
        ++pos;
    }
    const auto end = candidate.find(' ', pos);
    const std::string_view address = candidate.substr(pos, end == std::string_view::npos ? end : end - pos);
    constexpr std::string_view suffix = ".local";
    if (address.size() < suffix.size())
        return false;
    // Host names ignore case, and the length is given because the view has no closing zero.
    return g_ascii_strncasecmp(address.data() + address.size() - suffix.size(), suffix.data(),
                               suffix.size()) == 0;
}

void drop_hidden_hosts(GstSDPMessage* m) {
    for (guint i = 0; i < gst_sdp_message_medias_len(m); ++i) {
        auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(m, i));
        // Backwards, since a removal moves the later attributes down by one; going forwards would
        // skip the one after it. Testing before the decrement also ends the loop at once for a
        // section without attributes.
        for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
            const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
            if (attr && attr->key && std::strcmp(attr->key, "candidate") == 0 && attr->value &&
                names_hidden_host(attr->value))
                gst_sdp_media_remove_attribute(media, a);
        }
    }
}

} // namespace sdp

bool stack_can_look_up_names() {
    // The stack's lookups report back on GLib's default main context, and hold the ICE agent
    // until they did. Owned by another thread, it is being run (the desktop's main loop); if we
    // can take it, nobody runs it, and a lookup would keep its agent for good.
    GMainContext* ctx = g_main_context_default();
    // Ask from a thread other than the one that runs the main loop: GLib lets an owner acquire its
    // context again, which would read as nobody running it.
    if (!g_main_context_acquire(ctx))
        return true;
    g_main_context_release(ctx);
    return false;
}

Result<void> check_audio(const SessionDescription& d) {
    gst::init();
    auto m = sdp::parse(d.sdp());
    if (!m)
        return std::move(m).error();
    return sdp::check_audio(m->get());
}

// The parsed message serves only as a check and is thrown away; the description keeps the text as
// it came. Whether it offers usable audio is not tested here, that is check_audio's part.
Result<SessionDescription> SessionDescription::parse_offer(std::string text) {
    gst::init();
    auto m = sdp::parse(text);
    if (!m)
        return std::move(m).error();
    return SessionDescription(SdpType::offer, std::move(text));
}

Result<SessionDescription> SessionDescription::parse_answer(std::string text) {
    gst::init();
    auto m = sdp::parse(text);
    if (!m)
        return std::move(m).error();
    return SessionDescription(SdpType::answer, std::move(text));
}

} // namespace sorventil::rtc
