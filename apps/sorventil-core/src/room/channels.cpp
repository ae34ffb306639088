/*
 * Compares channel names by a canonical form, trimmed and lower-cased, while keeping the spelling
 * that was given for display. The free functions trim, shorten and canonicalise names and edit a
 * directory list without duplicates. ChanState holds our own channel, the directory and each
 * peer's channel, with a separate mutex for each of the three. Its setters store the canonical
 * form beside the name, so that hears() only has to compare two ready strings.
 */
#include "sorventil/channels.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace sorventil {
namespace {

// Works on code points with Unicode's White_Space property, so a no-break space is trimmed as
// well. Text that is all white space ends with begin equal to end and gives an empty string.
icu::UnicodeString trimmed(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    int32_t begin = 0;
    int32_t end = u.length();
    while (begin < end) {
        const UChar32 c = u.char32At(begin);
        if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE))
            break;
        begin += U16_LENGTH(c);
    }
    while (end > begin) {
        // Steps back a whole code point, so a surrogate pair at the end is tested as one character
        // and never split.
        const int32_t last = u.moveIndex32(end, -1);
        if (!u_hasBinaryProperty(u.char32At(last), UCHAR_WHITE_SPACE))
            break;
        end = last;
    }
    return icu::UnicodeString(u, begin, end - begin);
}

std::string to_utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

} // namespace

std::string trim_white_space(std::string_view text) {
    return to_utf8(trimmed(text));
}

std::string canon_channel(std::string_view name) {
    auto u = trimmed(name);
    u.toLower(icu::Locale::getRoot()); // full mapping, no language-specific rules
    return to_utf8(u);
}

// The limit counts code points, not bytes: "héllo" cut to 2 characters keeps 3 bytes, since "é"
// takes two.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t pos = 0;
    while (pos < len && chars < max_chars) {
        UChar32 c;
        // Moves pos past one whole sequence, so the cut falls between characters; an ill-formed
        // sequence also counts as one.
        U8_NEXT(s, pos, len, c);
        (void)c;
        ++chars;
    }
    return std::string(text.substr(0, static_cast<std::size_t>(pos)));
}

bool merge_channels(std::vector<std::string>& dir, const std::vector<std::string>& names) {
    bool changed = false;
    for (const auto& name : names) {
        if (dir.size() >= kMaxChannels)
            break;
        const auto c = canon_channel(name);
        if (c.empty())
            continue;
        bool known = false;
        // Scans the growing list, so a duplicate within names is caught too: "Ops" then " ops "
        // adds only "Ops".
        for (const auto& entry : dir) {
            if (canon_channel(entry) == c) {
                known = true;
                break;
            }
        }
        if (!known) {
            dir.push_back(name);
            changed = true;
        }
    }
    return changed;
}

// The caller passes canon already in canonical form; only the entries are converted here, so a raw
// "Ops" would match nothing.
bool remove_from_dir(std::vector<std::string>& dir, std::string_view canon) {
    const auto before = dir.size();
    std::erase_if(dir, [&](const std::string& entry) { return canon_channel(entry) == canon; });
    return dir.size() != before;
}

ChanState::ChanState()
    : mine_{std::string(kDefaultChannel), canon_channel(kDefaultChannel)}, dir_{std::string(
                                                                               kDefaultChannel)} {}

std::string ChanState::mine() const {
    std::lock_guard lk(mine_m_);
    return mine_.name;
}

void ChanState::set_mine(std::string name) {
    // Must come before name is moved from; it also keeps the ICU work outside the lock.
    auto canon = canon_channel(name);
    std::lock_guard lk(mine_m_);
    mine_ = {std::move(name), std::move(canon)};
}

std::vector<std::string> ChanState::dir() const {
    std::lock_guard lk(dir_m_);
    return dir_;
}

void ChanState::set_dir(std::vector<std::string> names) {
    std::lock_guard lk(dir_m_);
    dir_ = std::move(names);
}

std::optional<std::string> ChanState::peer(const std::string& peer_id) const {
    std::lock_guard lk(peers_m_);
    auto it = peers_.find(peer_id);
    if (it == peers_.end())
        return std::nullopt;
    return it->second.name;
}

void ChanState::set_peer(const std::string& peer_id, std::string name) {
    auto canon = canon_channel(name);
    std::lock_guard lk(peers_m_);
    peers_[peer_id] = {std::move(name), std::move(canon)};
}

void ChanState::remove_peer(const std::string& peer_id) {
    std::lock_guard lk(peers_m_);
    peers_.erase(peer_id);
}

// A peer with no recorded channel counts as being in the default one. The two mutexes are taken
// one after the other, never together, so no lock order arises between them.
bool ChanState::hears(const std::string& peer_id) const {
    static const std::string default_canon = canon_channel(kDefaultChannel);
    std::string own;
    {
        std::lock_guard lk(mine_m_);
        own = mine_.canon;
    }
    std::lock_guard lk(peers_m_);
    auto it = peers_.find(peer_id);
    return own == (it == peers_.end() ? default_canon : it->second.canon);
}

} // namespace sorventil
