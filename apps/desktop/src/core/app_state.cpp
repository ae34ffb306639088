/*
 * Keeps each process-wide store in a function-local static, built on the first call under the
 * language's thread-safe initialisation.
 */
#include "app_state.hpp"

namespace tandrel_lib {

Slot<std::optional<std::string>>& pending_deeplink() {
    static Slot<std::optional<std::string>> store;
    return store;
}

Slot<Bindings>& ptt_bindings() {
    static Slot<Bindings> store{{}, Bindings{Binding("F8"), std::nullopt}};
    return store;
}

Slot<Bindings>& chan_bindings() {
    static Slot<Bindings> store;
    return store;
}

} // namespace tandrel_lib
