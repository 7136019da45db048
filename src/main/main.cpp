#include <cstdlib>
#include <exception>
#include <iostream>
#include <span>

#include "logging/logging.hpp"
#include "main/benchmark.hpp"
#include "main/cli.hpp"
#include "main/cpu_count.hpp"
#include "main/devices.hpp"
#include "main/signals.hpp"
#include "main/startup.hpp"
#include "runtime/runtime.hpp"

namespace {

// The telemetry source of this program's engine (src/CMakeLists.txt tells which it is).
std::optional<tazmer::telemetry::GpuVendor> program_vendor() {
#if defined(TAZMER_GPU_VENDOR_NVIDIA)
    return tazmer::telemetry::GpuVendor::nvidia;
#elif defined(TAZMER_GPU_VENDOR_AMD)
    return tazmer::telemetry::GpuVendor::amd;
#else
    return std::nullopt;
#endif
}

}  // namespace

int main(int argc, char** argv) {
#if defined(TAZMER_GPU_VENDOR_NVIDIA)
    // CUDA numbers the fastest GPU first unless told otherwise; by slot, GPU K is
    // nvidia-smi's GPU K. Before the first CUDA call, and never over the user's choice.
    ::setenv("CUDA_DEVICE_ORDER", "PCI_BUS_ID", 0);
#endif
    const std::uint64_t cpus = tazmer::available_cpus();
    const auto parsed =
        tazmer::parse_cli(std::span<const char* const>(argv, argc), cpus, std::cout, std::cerr);
    if (!parsed.cli) return parsed.exit_status;
    const tazmer::Cli& cli = *parsed.cli;

    tazmer::logging::setup(tazmer::logging::level_name_for_verbosity(cli.verbosity));
    auto& log = tazmer::logging::get(tazmer::logging::kRootTarget);
    log.debug("cli: {}", tazmer::debug_render(cli));
    if (const auto warning = tazmer::tls_options_warning(cli)) log.warn("{}", *warning);
    if (cli.list_devices) return tazmer::list_devices(std::cout, std::cerr);
    if (const auto status = tazmer::check_device_selection(cli, std::cerr)) return *status;
    if (cli.benchmark_seconds != 0) {
        // Engine threads may still run: end the process as the shutdown path does.
        tazmer::exit_process(tazmer::run_benchmark(cli.benchmark_seconds, cli.devices, std::cout));
    }

    try {
        tazmer::Runtime runtime(cpus);
        runtime.block_on(tazmer::startup_sequence(cli, program_vendor()));
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
