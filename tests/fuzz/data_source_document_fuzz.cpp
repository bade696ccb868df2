// A data-source document (`--add-source`, the data-source routes) and the query and statement
// documents sent to a source, converted as the handlers do.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>

#include "datasources/data_connector.h"
#include "datasources/data_source_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvax::data;
    const nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }
    // Each conversion on its own: a type error in one says nothing about the others.
    try {
        const DataSourceConfig config = DataSourceConfig::fromJson(document);
        (void)config.getConnectionString();
    } catch (const nlohmann::json::exception&) {
    }
    try {
        (void)QueryRequest::fromJson(document);
    } catch (const nlohmann::json::exception&) {
    }
    try {
        (void)ExecuteRequest::fromJson(document);
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
