/*
 * Handles the command line's GPU requests: list_devices asks the engine which GPU indices exist
 * and prints one line per GPU from its description, and check_device_selection compares each
 * --devices index against the same query. Both query the engine again on every call and share no
 * state.
 */
#include "main/devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "gpumining/engine.hpp"

namespace tazmer {
namespace {

// Divides by 1024³ and keeps one decimal, so 8589934592 bytes reads "8.0 GiB".
std::string memory_text(std::uint64_t bytes) {
    return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
}

}  // namespace

int list_devices(std::ostream& out, std::ostream& err) {
    const auto gpus = gpumining::query_engine_gpus();
    if (!gpus) {
        err << "error: " << gpus.error() << '\n';
        return 1;
    }
    // An empty list ends with status 1, just as a failed query does.
    if (gpus.value().empty()) {
        err << "No GPU found\n";
        return 1;
    }
    for (const std::int32_t index : gpus.value()) {
        const auto description = gpumining::describe_engine_gpu(index);
        // A GPU that cannot be described still gets a line, so the listing keeps one line per
        // index and carries on.
        if (!description) {
            out << fmt::format("GPU {}: cannot be described\n", index);
            continue;
        }
        // The bus part is left out when the engine gives no PCI address.
        const std::string bus =
            description->pci_address.empty() ? "" : ", bus " + description->pci_address;
        out << fmt::format("GPU {}: {}, {}, {}, {}{}\n", index, description->name,
                           description->architecture, memory_text(description->memory_bytes),
                           description->code_path, bus);
    }
    out.flush();
    return 0;
}

std::optional<int> check_device_selection(const Cli& cli, std::ostream& err) {
    // An empty --devices needs no check, so the engine is not queried.
    if (cli.devices.empty()) return std::nullopt;
    const auto gpus = gpumining::query_engine_gpus();
    const std::vector<std::int32_t> none;
    // A failed query counts as no GPU at all, so the first requested index is reported with "no
    // GPU was found".
    const auto& present = gpus ? gpus.value() : none;
    for (const std::int32_t index : cli.devices) {
        if (std::find(present.begin(), present.end(), index) != present.end()) continue;
        // With three GPUs found, the line ends "(the GPUs are 0 to 2)".
        err << fmt::format("error: --devices names GPU {}, which does not exist ({})\n", index,
                           present.empty()
                               ? std::string("no GPU was found")
                               : fmt::format("the GPUs are 0 to {}", present.size() - 1));
        return 2;
    }
    return std::nullopt;
}

}  // namespace tazmer
