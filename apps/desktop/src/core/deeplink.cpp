/*
 * Picks a direct link out of the process arguments and leaves it in the shared pending store, from
 * which the take_pending_deeplink command collects it; url_list separately decodes a JSON list of
 * URLs.
 */
#include "deeplink.hpp"

#include <nlohmann/json.hpp>

#include "app_state.hpp"

namespace tandrel_lib {

bool is_direct_link(std::string_view arg) {
    return arg.starts_with("tandrel://") || arg.starts_with("vorlantix://");
}

std::optional<std::string> first_direct_link(std::span<const std::string> args) {
    for (const auto& a : args)
        if (is_direct_link(a))
            return a;
    return std::nullopt;
}

void take_links_from_arguments(std::span<const std::string> args) {
    auto link = first_direct_link(args);
    if (!link)
        return;
    auto& store = pending_deeplink();
    std::lock_guard lk(store.mutex);
    // Replaces a link that was not collected yet; arguments without a link leave it in place.
    store.value = std::move(link);
}

std::optional<std::vector<std::string>> url_list(std::string_view payload) {
    // With exceptions switched off, malformed text yields a discarded value, which fails the array
    // test.
    auto j = nlohmann::json::parse(payload, nullptr, false);
    if (!j.is_array())
        return std::nullopt;
    std::vector<std::string> urls;
    for (const auto& v : j) {
        // One element that is not a text rejects the whole list, while [] gives an empty list and
        // not none.
        if (!v.is_string())
            return std::nullopt;
        urls.push_back(v.get<std::string>());
    }
    return urls;
}

} // namespace tandrel_lib
