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

// The description with its first audio section cut down to the payload types in `keep`: the
// m-line lists only those, and the rtpmap, fmtp and rtcp-fb lines of the others are gone.
inline std::string keep_payloads(const std::string& sdp, const std::set<std::string>& keep) {
    std::istringstream in(sdp);
    std::string out, line;
    bool in_audio = false, done = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("m=")) {
            in_audio = !done && line.starts_with("m=audio ");
            if (in_audio) {
                done = true;
                std::istringstream words(line);
                std::string w, head;
                for (int i = 0; i < 3 && words >> w; ++i)
                    head += (i ? " " : "") + w;
                while (words >> w)
                    if (keep.contains(w))
                        head += " " + w;
                line = head;
            }
        } else if (in_audio) {
            bool drop = false;
            for (std::string_view key : {"a=rtpmap:", "a=fmtp:", "a=rtcp-fb:"})
                if (line.starts_with(key)) {
                    const std::string pt = line.substr(key.size(), line.find(' ') - key.size());
                    drop = !keep.contains(pt);
                }
            if (drop)
                continue;
        }
        out += line + "\r\n";
    }
    return out;
}

// Every rtpmap line of the first audio section gone, the m-line as it was.
inline std::string without_rtpmap(const std::string& sdp) {
    std::istringstream in(sdp);
    std::string out, line;
    bool in_audio = false, done = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("m=")) {
            in_audio = !done && line.starts_with("m=audio ");
            done = done || in_audio;
        } else if (in_audio && line.starts_with("a=rtpmap:")) {
            continue;
        }
        out += line + "\r\n";
    }
    return out;
}

} // namespace test_common
