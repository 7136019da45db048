/*
 * Creates spdlog loggers that all write through one shared stderr sink with one layout, whose
 * level column comes from a custom flag, and whose levels come from SPDLOG_LEVEL. setup and get
 * hold the same mutex, so loading levels and creating a logger never overlap.
 */
#include "logging/logging.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace tazmer::logging {
namespace {

// spdlog's own names are lower case and say "warning"; the log layout wants these.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        // Any level not in the switch, such as off, prints as INFO.
        std::string_view name = "INFO";
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARN";
                break;
            case spdlog::level::err:
            case spdlog::level::critical:
                name = "ERROR";
                break;
            default:
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog copies formatters through clone; the flag holds no state, so a fresh one is enough.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<UpperLevelFlag>();
    }
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
    // %* is the flag registered here, %e the milliseconds, %n the logger name (the target) and %v
    // the message; the leading space is part of every line.
    formatter->add_flag<UpperLevelFlag>('*').set_pattern(" %Y-%m-%dT%H:%M:%S.%e %* %n > %v");
    return formatter;
}

namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

spdlog::sink_ptr shared_sink() {
    // One sink for every logger, created on first use; the _mt sink takes a lock per write, so
    // records from different threads do not interleave.
    static spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    return sink;
}

}  // namespace

std::string_view level_name_for_verbosity(unsigned verbosity) {
    // 1 gives debug, 2 to 4 give trace, and 0 or anything above 4 falls back to info.
    if (verbosity == 1) return "debug";
    if (verbosity >= 2 && verbosity <= 4) return "trace";
    return "info";
}

void setup(std::string_view level_name) {
    std::lock_guard lock(registry_mutex());
    ::setenv("SPDLOG_LEVEL", std::string(level_name).c_str(), 1);
    // Levels are read from the variable just written, so a SPDLOG_LEVEL from the user's
    // environment has already been replaced.
    spdlog::cfg::load_env_levels();
}

spdlog::logger& get(std::string_view target) {
    std::lock_guard lock(registry_mutex());
    std::string name(target);
    // A later call for the same target returns the registered logger with the formatter and flush
    // setting it got on creation.
    if (auto existing = spdlog::get(name)) return *existing;
    auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
    // initialize_logger applies the loaded level and resets the formatter: layout after it.
    spdlog::initialize_logger(logger);
    logger->set_formatter(make_formatter());
    // Flushes after every record, since trace is the lowest level.
    logger->flush_on(spdlog::level::trace);
    return *logger;
}

}  // namespace tazmer::logging
