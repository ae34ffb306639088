// Direct links reach the program through the desktop: its entry (with the two URL schemes) and icon
// are installed into the user's own data directory, and it is made the default handler of both
// schemes in the user's mimeapps.list.

#include <gio/gdesktopappinfo.h>
#include <glib/gstdio.h>

#include <string>

#include "assets.hpp"
#include "shell.hpp"

namespace tandrel_lib {

namespace {

// Exec quoting of the desktop entry format: the path in double quotes with `"`, `` ` ``, `$` and `\`
// escaped, then every backslash doubled for the string value, and "%" written as "%%".
std::string exec_argument(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

// The built-in entry with this program's own path in its Exec line.
std::optional<std::string> desktop_entry() {
    const EmbeddedFile* f = find_file(desktop_files(), "/tandrel.desktop");
    auto text = f ? decompress(*f) : std::nullopt;
    GText self(g_file_read_link("/proc/self/exe", nullptr));
    if (!text || !self)
        return std::nullopt;
    std::string out;
    std::size_t pos = 0;
    while (pos < text->size()) {
        auto end = text->find('\n', pos);
        if (end == std::string::npos)
            end = text->size();
        std::string line = text->substr(pos, end - pos);
        if (line.starts_with("Exec="))
            line = "Exec=" + exec_argument(self.get()) + " %u";
        out += line + "\n";
        pos = end + 1;
    }
    return out;
}

bool write_if_changed(const std::string& path, const std::string& bytes) {
    gchar* old = nullptr;
    gsize len = 0;
    if (g_file_get_contents(path.c_str(), &old, &len, nullptr)) {
        const bool same = std::string_view(old, len) == bytes;
        g_free(old);
        if (same)
            return true;
    }
    GText dir(g_path_get_dirname(path.c_str()));
    if (g_mkdir_with_parents(dir.get(), 0700) != 0)
        return false;
    return g_file_set_contents(path.c_str(), bytes.data(), gssize(bytes.size()), nullptr);
}

} // namespace

bool register_url_schemes(const Settings& settings) {
    const std::string data = g_get_user_data_dir();
    const std::string id = settings.app_id + ".desktop";
    const std::string entry_path = data + "/applications/" + id;
    auto entry = desktop_entry();
    if (!entry || !write_if_changed(entry_path, *entry))
        return false;
    if (const EmbeddedFile* icon = find_file(desktop_files(), "/tandrel.png"))
        if (auto png = decompress(*icon))
            (void)write_if_changed(data + "/icons/hicolor/256x256/apps/tandrel.png", *png);

    GRef<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(entry_path.c_str()));
    if (!info)
        return false;
    bool ok = true;
    for (const char* type : {"x-scheme-handler/tandrel", "x-scheme-handler/vorlantix"}) {
        // Already ours: leave the user's file untouched.
        GRef<GAppInfo> current(g_app_info_get_default_for_type(type, FALSE));
        if (current && g_app_info_get_id(current.get()) && id == g_app_info_get_id(current.get()))
            continue;
        GError* err = nullptr;
        ok = g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), type, &err) && ok;
        g_clear_error(&err);
    }
    return ok;
}

} // namespace tandrel_lib
