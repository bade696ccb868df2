// The text of a `--config` file, parsed and converted as the entry point does.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

#include "daemon/daemon_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }
    try {
        (void)korvax::data::ZaveVozavaConfig::fromJson(document);
    } catch (const nlohmann::json::exception&) {
        // A key of the wrong type: the entry point reports it and ends. Any other exception
        // escapes and is a finding.
    }
    return 0;
}
