#pragma once
// The program's host names and identity. Each has a compile-time default (a CMake cache variable of
// the same name) that an environment variable read at start overrides, so that the local try-out and
// the tests can point the program at the development server on loopback.

#include <functional>
#include <string>
#include <string_view>

#include "tandrel/result.hpp"

namespace tandrel_lib {

using tandrel::Error;
using tandrel::Result;

struct Settings {
    std::string app_id;                // reverse-domain application identifier
    std::string service_base;          // session service and download page: "https://host[:port]"
    std::string signaling_url;         // default signalling URL of the self-test
    std::string second_signaling_host; // "host[:port]", reached over https and wss
    std::string releases_api_base;     // code-hosting API: "https://host[:port]"
    std::string raw_base;              // raw-file host: "https://host[:port]"
    std::string repo;                  // "owner/name"

    std::string download_url() const { return service_base + "/download/"; }
};

using GetEnv = std::function<const char*(const char*)>;

// The compiled-in defaults with the environment's overrides applied; a value that is not of its
// setting's form fails with the variable's name, since a mistyped override would otherwise send the
// program to a host the user did not choose.
Result<Settings> load_settings(const GetEnv& getenv);
Result<Settings> load_settings();

// The object the page receives as window.__TANDREL__.settings.
std::string page_settings_json(const Settings& s);

// Whether a window of this label gets the page's bridge (its commands and window operations): only
// the main window and the overlay; a window of any other label shows its page without it.
bool gets_bridge(std::string_view label);

// The content security policy of every page, its connect-src built from the settings.
std::string content_security_policy(const Settings& s);

} // namespace tandrel_lib
