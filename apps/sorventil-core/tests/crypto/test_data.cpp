/*
 * Loads the crypto tests' data files and turns hex text into bytes. The readers find their files
 * through data_path, under the directory that CRYPTO_TEST_DATA names at build time. Files that
 * cannot be opened, malformed hex and damaged gzip data raise exceptions, so a test stops instead
 * of comparing against partial data.
 */
#include "test_data.hpp"

#include <zlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace crypto_test {

std::string data_path(const std::string& name) {
    return std::string(CRYPTO_TEST_DATA) + "/" + name;
}

std::vector<std::uint8_t> hex(const std::string& text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    if (text.size() % 2 != 0)
        throw std::invalid_argument("odd hex length");
    std::vector<std::uint8_t> out(text.size() / 2);
    // The first digit is the high half of the byte: "4f" gives 4 << 4 | 15 = 79.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return out;
}

nlohmann::json read_json(const std::string& name) {
    std::ifstream in(data_path(name));
    if (!in)
        throw std::runtime_error("cannot open " + name);
    return nlohmann::json::parse(in);
}

std::map<std::string, std::vector<std::uint8_t>> read_assignments(const std::string& name) {
    std::ifstream in(data_path(name));
    if (!in)
        throw std::runtime_error("cannot open " + name);
    std::map<std::string, std::vector<std::uint8_t>> out;
    std::string line;
    while (std::getline(in, line)) {
        // Lines without " = " are skipped. If a name occurs twice, the later value replaces the
        // earlier one.
        const auto eq = line.find(" = ");
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = hex(line.substr(eq + 3));
    }
    return out;
}

std::vector<std::string> read_gz_lines(const std::string& name) {
    // Closes the file on every way out, including the throw for bad data.
    struct Close {
        void operator()(gzFile f) const { gzclose(f); }
    };
    std::unique_ptr<gzFile_s, Close> f(gzopen(data_path(name).c_str(), "rb"));
    if (!f)
        throw std::runtime_error("cannot open " + name);
    std::string text;
    char buf[65536];
    int n;
    while ((n = gzread(f.get(), buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    // gzread returns 0 at the end of the data and a negative number on error, and both end the
    // loop.
    if (n < 0)
        throw std::runtime_error("bad gzip data in " + name);
    std::vector<std::string> lines;
    // Lines are split only after everything is read, because a line may straddle two buffer fills.
    std::istringstream lines_in(text);
    std::string line;
    while (std::getline(lines_in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

} // namespace crypto_test
