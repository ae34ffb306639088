#pragma once
// The start-up check of the adapter's own media path: whether the stack has the elements,
// properties and signals it relies on (see media_path.hpp). Free of GStreamer types, so that tests
// can ask too.

#include <string>
#include <utility>
#include <vector>

namespace sorventil::rtc::media_check {

// The first thing the path needs and this stack (or libsrtp) lacks, as "element nicesrc",
// "property dtlsenc::encoder-key" or "signal dtlsdec::on-key-received"; empty when all is there.
// Initialises the stack.
std::string missing();

// The same for one element: properties as (name, type name), where "boxed" takes any boxed type;
// `signal` may be empty.
std::string missing_in(const std::string& factory,
                       const std::vector<std::pair<std::string, std::string>>& props,
                       const std::string& signal);

} // namespace sorventil::rtc::media_check
