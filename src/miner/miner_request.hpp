#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

namespace tazmer::miner {

namespace request {
struct NewWork {
    std::array<std::uint8_t, 32> target{};
    std::uint32_t mining_request_id = 0;
    std::vector<std::uint8_t> header;  // graffiti already in place
    std::uint64_t session = 0;         // the pool connection the work came on
};
struct WaitForWork {};
struct Stop {};
}  // namespace request

using MinerRequest = std::variant<request::NewWork, request::WaitForWork, request::Stop>;

}  // namespace tazmer::miner
