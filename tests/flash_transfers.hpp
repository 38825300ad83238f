#pragma once
// What a firmware update left in the virtual board's transfer log ("W 0x7f 0x61 16": a write of 16
// bytes to FLASH_DATA at the global address; "X": a reset pulse), for the bootloader's and
// `vantrel flash`'s end-to-end tests.

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace vantrel::testing {

// The log's lines; none when the program never reached the board (no file at all).
inline std::vector<std::string> transfer_log(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The image bytes that reached the chips: the data written to FLASH_DATA (0x61) at the global address.
inline std::size_t streamed_bytes(const std::vector<std::string>& transfers) {
    std::size_t bytes = 0;
    for (const auto& t : transfers)
        if (t.rfind("W 0x7f 0x61 ", 0) == 0) bytes += std::stoul(t.substr(12));
    return bytes;
}

}  // namespace vantrel::testing
