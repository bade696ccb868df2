#pragma once

// The records of the scientific data connector: providers with their authentication, answer
// layout and request templates, one request to a provider and its result. Plain aggregates:
// copies share nothing, and whoever holds one owns it.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace korvax::data {

// Subject area of a provider. The JSON form writes the number.
enum class ScienceCategory : int32_t {
    SPACE_AGENCIES = 0,
    SPACE_TELESCOPES = 1,
    PARTICLE_PHYSICS = 2,
    GRAVITATIONAL_WAVES = 3,
    EARTH_SCIENCES = 4,
    ENVIRONMENT = 5,
    GENOMICS = 6,
    BIOINFORMATICS = 7,
    NEUROSCIENCE = 8,
    MEDICAL = 9,
    MATERIALS = 10,
    NUCLEAR = 11,
    LITERATURE = 12,
    AGRICULTURE = 13,
    FOOD_SCIENCE = 14,
    BOTANY = 15,
    PHARMACOBOTANY = 16,
    BIOENGINEERING = 17,
    MOLECULAR_BIOLOGY = 18,
    ECONOMICS = 19,
    COMPUTER_SCIENCE = 20,
    SOCIAL_SCIENCES = 21,
    THEORETICAL_PHYSICS = 22,
    ATOMIC_PHYSICS = 23,
    HYDROLOGY = 24,
    GEOTECHNICS = 25,
    PHOTONICS = 26,
    MATHEMATICS = 27,
    FINANCIAL_MATH = 28,
    TELECOM = 29,
    AUTOMATION = 30,
    SENSORS_IOT = 31,
    TECHNICAL_CHEMISTRY = 32,
    ELECTRODYNAMICS = 33,
    COMPUTER_ENGINEERING = 34,
    MECHATRONICS = 35,
    CUSTOM = 36,
};

// Number of categories; the built-in catalogue uses all but CUSTOM.
constexpr int32_t kScienceCategoryCount = 37;

// Display name of a category; "Unknown" for any value outside 0..36.
std::string categoryToString(ScienceCategory category);

// A JSON number as a 32-bit integer: the fraction dropped toward zero, values beyond the range
// held at its bounds, NaN as 0.
int32_t truncateToInt32(double value);

// How a provider's key is presented (held as its number in AuthConfig::type).
enum class AuthType : int32_t {
    NONE = 0,            // no authentication
    API_KEY_PARAM = 1,   // query parameter `param_name`
    API_KEY_HEADER = 2,  // header `header_name`, "X-API-Key" when empty
    BEARER = 3,          // "Authorization: Bearer <key>"
    BASIC = 4,           // "Authorization: Basic <key as stored>"
};

struct AuthConfig {
    AuthType type = AuthType::NONE;
    std::string param_name;
    std::string header_name;
    std::string env_var;  // environment variable read at start-up when `type` is not NONE
    std::string api_key;  // the key in force; never part of the JSON form
};

// Where results sit in a provider's answer. Carried along; the engine reads none of it.
struct ResponseConfig {
    std::string results_path;
    std::string title_field;
    std::string description_field;
    std::string url_field;
    std::string id_field;
    int32_t max_results = 100;
};

// A named request of one provider. `endpoint`, parameter values, header values and the body
// may hold placeholders "{name}" that the template's variables replace.
struct QueryTemplate {
    std::string id;
    std::string name;
    std::string description;
    std::string endpoint;
    std::string method = "GET";
    std::map<std::string, std::string> params;
    std::string body_template;
    std::map<std::string, std::string> headers;
};

// One public science data service.
struct ScienceProvider {
    std::string id;
    std::string name;
    std::string description;
    std::string base_url;
    ScienceCategory category = ScienceCategory::CUSTOM;
    bool enabled = true;
    bool builtin = true;  // false for providers users add
    int32_t rate_limit_rpm = 60;
    AuthConfig auth;
    std::map<std::string, QueryTemplate> queries;  // template key -> template
    ResponseConfig response;
    bool requires_api_key = false;  // refused while no key is stored for its id
    std::string api_key_env;        // variable that supplies the key at start-up
};

// One request to a provider.
struct ScienceRequest {
    std::string provider;
    std::string endpoint;
    std::map<std::string, std::string> params;  // sent in ascending name order
    std::string method = "GET";
    std::string body;
    int32_t timeout_ms = 30000;  // whole exchange; 0 no limit, negative the default
    // False: the provider itself is asked even when the response cache holds a fresh answer
    // (a test of the provider); its answer still refreshes the cache.
    bool use_cache = true;
};

// The result of one request; every refusal and failure is one of these with success false.
struct ScienceResponse {
    bool success = false;
    int32_t status_code = 0;  // 0 when no HTTP status was received
    std::string error;
    nlohmann::json data;  // the answer parsed as JSON, else as a JSON string
    std::string content_type;
    int64_t response_time_ms = 0;
    std::string provider;
    std::string endpoint;
    // True when the answer came from the response cache, not from the provider; then
    // `cache_age_ms` is how long ago the provider gave it.
    bool cached = false;
    int64_t cache_age_ms = 0;
};

}  // namespace korvax::data
