#pragma once
// Direct links: process arguments that begin with one of the two URL schemes.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel_lib {

// Byte-wise and case-sensitive: begins with "tandrel://" or "vorlantix://".
bool is_direct_link(std::string_view arg);

// The first argument (the program path included) that is a direct link, whole.
std::optional<std::string> first_direct_link(std::span<const std::string> args);

// Stores the first direct link of the process arguments as the pending link.
void take_links_from_arguments(std::span<const std::string> args);

// The URLs of the direct-link service's payload, a JSON list of texts; none when it is not one.
std::optional<std::vector<std::string>> url_list(std::string_view payload);

} // namespace tandrel_lib
