#pragma once
// Files built into the program, stored Brotli-compressed: the page and the desktop entry with its icon.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tandrel_lib {

struct EmbeddedFile {
    std::string_view path; // "/index.html", "/assets/…"
    const char* data;      // compressed bytes
    std::size_t compressed_size;
    std::size_t size; // once decompressed
};

// The page (the web interface's build) and the files of data/ (desktop entry, icon).
std::span<const EmbeddedFile> page_files();
std::span<const EmbeddedFile> desktop_files();

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path);

// The original bytes; none when the stored data is damaged.
std::optional<std::string> decompress(const EmbeddedFile& f);

// The Content-Type for a file name.
std::string_view content_type(std::string_view path);

} // namespace tandrel_lib
