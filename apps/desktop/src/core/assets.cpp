/*
 * Finds built-in files by exact path, unpacks them and derives their media type from the
 * extension. find_file gives null for an unknown path; an entry it finds goes to decompress, while
 * content_type needs only the path.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <cstdint>

namespace tandrel_lib {

const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path) {
    for (const auto& f : files)
        if (f.path == path)
            return &f;
    return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& f) {
    std::string out(f.size, '\0');
    // Goes in as the room available and comes back as the bytes written. Data that unpacks to more
    // fails in the decoder, and less is caught by the comparison with f.size.
    size_t size = out.size();
    if (BrotliDecoderDecompress(f.compressed_size, reinterpret_cast<const uint8_t*>(f.data), &size,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        size != f.size)
        return std::nullopt;
    return out;
}

std::string_view content_type(std::string_view path) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".webp", "image/webp"},
        {".jpg", "image/jpeg"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
    };
    // The dot is part of each suffix, so ".js" doesn't match "a.mjs". The comparison is
    // case-sensitive: "A.PNG" gets the fallback.
    for (const auto& t : types)
        if (path.ends_with(t.ext))
            return t.type;
    return "application/octet-stream";
}

} // namespace tandrel_lib
