#pragma once
// Descriptions of another WebRTC stack (foreign_sdp/), and the variants of them that such stacks
// send and we must refuse.

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_common {

// The file's text, every line ended by CRLF.
inline std::string foreign_sdp(const std::string& name) {
    std::ifstream in(std::string(FOREIGN_SDP_DIR) + "/" + name, std::ios::binary);
    std::string out, line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out += line + "\r\n";
    }
    return out;
}

// The description with each line of its first audio section, its m-line too, passed through `edit`,
// which may change the line or drop it (by returning false).
template <class Edit> std::string edit_first_audio(const std::string& sdp, Edit edit) {
    std::istringstream in(sdp);
    std::string out, line;
    bool in_audio = false, done = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("m=")) {
            in_audio = !done && line.starts_with("m=audio ");
            done = done || in_audio;
        }
        if (in_audio && !edit(line))
            continue;
        out += line + "\r\n";
    }
    return out;
}

// The description with its first audio section cut down to the payload types in `keep`: the
// m-line lists only those, and the rtpmap, fmtp and rtcp-fb lines of the others are gone.
inline std::string keep_payloads(const std::string& sdp, const std::set<std::string>& keep) {
    return edit_first_audio(sdp, [&](std::string& line) {
        if (line.starts_with("m=")) {
            std::istringstream words(line);
            std::string w, head;
            for (int i = 0; i < 3 && words >> w; ++i)
                head += (i ? " " : "") + w;
            while (words >> w)
                if (keep.contains(w))
                    head += " " + w;
            line = head;
            return true;
        }
        for (std::string_view key : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"})
            if (line.starts_with(key))
                return keep.contains(line.substr(key.size(), line.find(' ') - key.size()));
        return true;
    });
}

// Every rtpmap line of the first audio section gone, the m-line as it was.
inline std::string without_rtpmap(const std::string& sdp) {
    return edit_first_audio(sdp, [](const std::string& line) { return !line.starts_with("a=rtpmap:"); });
}

} // namespace test_common
