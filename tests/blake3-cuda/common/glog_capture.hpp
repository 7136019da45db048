/*
 * A glog sink for tests: it registers itself in its constructor and unregisters in its destructor,
 * so only messages logged while an instance exists are kept. A mutex lets messages sent from other
 * threads be recorded while the test reads them.
 */
#pragma once
// Collects the glog lines written while it lives, as "<severity letter> <message>".

#include <glog/logging.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace tazmer::testing {

class GlogCapture : public google::LogSink {
  public:
    GlogCapture() { google::AddLogSink(this); }
    ~GlogCapture() override { google::RemoveLogSink(this); }
    GlogCapture(const GlogCapture&) = delete;
    GlogCapture& operator=(const GlogCapture&) = delete;

    void send(google::LogSeverity severity, const char*, const char*, int,
              const google::LogMessageTime&, const char* message, size_t length) override {
        std::lock_guard lock(mutex_);
        // Only the first letter of the severity name is kept; the file, line and time arguments
        // are ignored.
        lines_.push_back(std::string(1, google::GetLogSeverityName(severity)[0]) + " " +
                         std::string(message, length));
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    bool contains(const std::string& line) const {
        std::lock_guard lock(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tazmer::testing
