#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvax::data {

// One sandbox of the registry; its id is the registry key. A sandbox without a container_id
// runs its commands on the host.
struct Sandbox {
    std::string name = "sandbox";
    std::string image = "ubuntu:22.04";
    std::string status = "created";  // "created", "error", "running" or "stopped"
    int64_t created_at = 0;          // seconds since the Unix epoch
    std::string cpu_limit = "1";
    std::string memory_limit = "512m";
    int32_t timeout = 300;  // lifetime of the container, seconds
    std::string container_id;
    // Why the container could not be made (status "error"); empty otherwise.
    std::string error;
    // The name docker create was given when that create did not end by itself (its deadline or
    // a signal ended it): docker may have made a container of this name that the record names
    // by no id, and a DELETE removes it by this name. Empty otherwise.
    std::string unconfirmed_container;
    // The volumes as docker create was given them (each host part resolved, without links),
    // and the folder they had to lie in: every later step that hands them to docker again
    // checks them anew against it.
    std::vector<std::string> volumes;
    std::string volume_root;
    // The warning that commands run on the host without isolation was logged.
    bool host_warning_logged = false;
};

}  // namespace korvax::data
