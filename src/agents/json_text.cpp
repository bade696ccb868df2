#include "agents/json_text.h"

#include <exception>

#include "common/bounded_json.h"
#include "common/memory_account.h"

namespace korvax::data {

nlohmann::json parseJsonText(const std::string& text) {
    return parseBoundedJson(text);
}

std::optional<nlohmann::json> parseStoredDocument(const std::string& text) {
    try {
        return parseJsonText(text);
    } catch (const MemoryLimitExceeded&) {
        throw;  // not the text's fault: the caller decides (readWithinMemoryShare)
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string compactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void requireObject(const nlohmann::json& value) {
    // get_ref throws type_error 303 naming the actual type when it is not an object.
    (void)value.get_ref<const nlohmann::json::object_t&>();
}

}  // namespace korvax::data
