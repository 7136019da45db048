#include "common/process_exit.hpp"

#include <glog/logging.h>

#include <cstdio>
#include <cstdlib>

namespace tazmer::engine {

void end_process(int status) {
    google::FlushLogFiles(google::GLOG_INFO);
    // Standard output carries the engine's diagnostics, standard error the front end's
    // log: both are C streams.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tazmer::engine
