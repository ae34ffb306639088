#pragma once
// Reading the known-answer files under data/.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace crypto_test {

std::string data_path(const std::string& name);
std::vector<std::uint8_t> hex(const std::string& text);
nlohmann::json read_json(const std::string& name);
// "name = hex" lines of a text vector file.
std::map<std::string, std::vector<std::uint8_t>> read_assignments(const std::string& name);
// The lines of a gzip-compressed text file.
std::vector<std::string> read_gz_lines(const std::string& name);

} // namespace crypto_test
