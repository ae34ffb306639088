#pragma once
// The web view's two rendering switches, set before anything of the web view exists.

#include "tandrel/result.hpp"

namespace tandrel_lib {

// WEBKIT_DISABLE_DMABUF_RENDERER, then WEBKIT_DISABLE_COMPOSITING_MODE: set to "1" when absent; a
// value already there (also an empty one) is left alone.
tandrel::Result<void> prepare_webkit_environment();

} // namespace tandrel_lib
