#pragma once

#include <cstdint>
#include <string>

namespace korvax::data {

// One pipeline a caller asked to have watched. Nothing watches it yet: the status and the
// last-run fields keep the values they were added with.
struct CicdPipeline {
    std::string forge;
    std::string repo;
    std::string branch = "main";
    std::string status = "monitoring";
    int64_t last_run = 0;
    std::string last_status = "unknown";
};

}  // namespace korvax::data
