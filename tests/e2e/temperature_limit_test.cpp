// The temperature limit on the stand-in NVML: the miner reads figures a test rewrites while
// it runs, pauses the GPU that got too hot and gives it work again once it cooled.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "api/raw_http.hpp"
#include "e2e/e2e_support.hpp"
#include "telemetry/temp_folder.hpp"

namespace tazmer::e2e {
namespace {

using telemetry::testing::TempFolder;
using telemetry::testing::write_file;
using ::testing::HasSubstr;

// Valid shares of one of the two GPUs, of jobs after `after_job` (the pool numbers its
// jobs upwards).
std::size_t valid_shares_of(const std::vector<Share>& shares, bool second_gpu,
                            std::uint32_t after_job = 0) {
    return static_cast<std::size_t>(
        std::count_if(shares.begin(), shares.end(), [&](const Share& s) {
            return s.verdict == "valid" && (s.nonce >= kSecondHalf) == second_gpu &&
                   s.mining_request_id > after_job;
        }));
}

// The job being mined, from the summary's "job_request_id".
std::uint32_t current_job(const std::string& summary) {
    const std::string key = "\"job_request_id\":";
    const auto at = summary.find(key);
    EXPECT_NE(at, std::string::npos) << summary;
    return at == std::string::npos
               ? 0
               : static_cast<std::uint32_t>(std::stoul(summary.substr(at + key.size())));
}

std::string summary(std::uint16_t port) {
    api::testing::RawConnection connection(port);
    connection.send("GET /api/v1/summary HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(connection.read_status(10s), 200);
    const std::string& response = connection.last_response();
    return response.substr(response.find("\r\n\r\n") + 4);
}

TEST(EndToEndTemperatureLimit, PausesTheHotGpuAndResumesItOnceCool) {
    TempFolder figures("tazmer_e2e_telemetry_");
    for (const char* device : {"0", "1"}) {
        write_file(figures.path() / device / "temperature", "60");
        write_file(figures.path() / device / "fan", "50");
        write_file(figures.path() / device / "power", "100");
    }
    // New work often, so a GPU that got work after its pause would show in its shares.
    Pool pool({"--target", kShareTarget, "--work-interval-ms", "500"});
    auto miner = start_miner(pool.address(), 2, {"--temp_limit", "80", "--api", "127.0.0.1:0"},
                             {{"TAZMER_NVML_LIBRARY", TAZMER_FAKE_NVML_PATH},
                              {"TAZMER_SIM_TELEMETRY_DIR", figures.path().string()},
                              {"TAZMER_TEST_TELEMETRY_MS", "200"},
                              {"TAZMER_TEST_GPU_LINES_MS", "200"}});
    const auto pump = [&](const std::function<bool()>& done) {
        return pump_until({miner.get(), &pool.process()}, done, 60s);
    };
    const auto logged = [&](const std::string& text) {
        return miner->err().find(text) != std::string::npos;
    };
    const std::string api_marker = "listening on http://127.0.0.1:";
    ASSERT_TRUE(pump([&] { return logged(api_marker); })) << miner->err();
    const auto port = static_cast<std::uint16_t>(
        std::stoi(miner->err().substr(miner->err().find(api_marker) + api_marker.size())));
    const auto gpu_shares = [&](bool second, std::uint32_t after_job = 0) {
        return valid_shares_of(pool.shares(), second, after_job);
    };
    ASSERT_TRUE(pump([&] { return gpu_shares(false) >= 2 && gpu_shares(true) >= 2; }))
        << miner->err();

    write_file(figures.path() / "1" / "temperature", "85");
    const std::string paused =
        "WARN tazmer_oremill::miner > GPU 1 [Simulated GPU 1 (sm_86)] reached 85°C: paused until "
        "it cools to 70°C";
    ASSERT_TRUE(pump([&] { return logged(paused); })) << miner->err();
    // The per-GPU line shows the figures, the efficiency and the GPU's slot.
    ASSERT_TRUE(pump([&] {
        const auto at = miner->err().rfind("GPU 1 [Simulated GPU 1 (sm_86)]: [5s]");
        return at != std::string::npos &&
               miner->err().find("85C 50% 100W", at) != std::string::npos;
    })) << miner->err();
    EXPECT_THAT(miner->err(), HasSubstr("H/J, bus 0000:01:00.0"));
    EXPECT_THAT(miner->err(), HasSubstr("INFO tazmer_oremill::miner > GPUs: 200W, "));
    EXPECT_THAT(summary(port), HasSubstr("\"state\":\"too hot\""));

    // Launches in flight when it was paused may still bring shares of the job it had then,
    // never of a later one: GPU 0 mines two newer jobs, GPU 1 none.
    const std::uint32_t paused_job = current_job(summary(port));
    ASSERT_TRUE(pump([&] { return gpu_shares(false, paused_job + 2) >= 2; })) << miner->err();
    EXPECT_EQ(gpu_shares(true, paused_job), 0u) << pool.process().out();
    const std::string body = summary(port);
    EXPECT_THAT(body, HasSubstr("\"temperature_celsius\":85.0"));
    EXPECT_THAT(body, HasSubstr("\"pci_bus\":\"0000:01:00.0\""));

    write_file(figures.path() / "1" / "temperature", "60");
    ASSERT_TRUE(pump([&] {
        return logged(
            "INFO tazmer_oremill::miner > GPU 1 [Simulated GPU 1 (sm_86)] cooled to 60°C: mining "
            "again");
    })) << miner->err();
    ASSERT_TRUE(pump([&] { return gpu_shares(true, paused_job) >= 2; })) << miner->err();

    miner->send_signal(SIGKILL);
    pool.finish();
    for (const Share& share : pool.shares()) EXPECT_EQ(share.verdict, "valid") << share.nonce;
    // Too hot is no fault: the miner never took the GPU down.
    EXPECT_THAT(miner->err(), ::testing::Not(HasSubstr("is down")));
}

}  // namespace
}  // namespace tazmer::e2e
