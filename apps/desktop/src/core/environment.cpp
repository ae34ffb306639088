/*
 * Gives two web view variables a default in the process environment, stopping at the first that
 * cannot be set, so an error may leave the earlier one in place.
 */
#include "environment.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tandrel_lib {

tandrel::Result<void> prepare_webkit_environment() {
    for (const char* var : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"}) {
        if (std::getenv(var))
            continue;
        if (::setenv(var, "1", 0) != 0)
            return tandrel::Error{std::string("cannot set ") + var + ": " + std::strerror(errno)};
    }
    return {};
}

} // namespace tandrel_lib
