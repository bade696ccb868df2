#include "daemon/daemon_config.h"

#include <cmath>

namespace korvax::data {
namespace {

using nlohmann::json;

constexpr double kTwoPow32 = 4294967296.0;
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

[[noreturn]] void throwTypeError(const char* expected, const json& value) {
    throw json::type_error::create(
        302, std::string("type must be ") + expected + ", but is " + value.type_name(), &value);
}

// Reduces a whole number held as a double to its residue modulo `modulus` (in [0, modulus)),
// which is what keeping the low bits of an integer means for values beyond any integer type.
double wrapWhole(double whole, double modulus) {
    double r = std::fmod(whole, modulus);
    if (r < 0) {
        r += modulus;
    }
    return r;
}

// Signed 32-bit field: any number or a boolean; fractions cut toward zero; values outside
// the 32-bit range keep their low 32 bits.
int32_t toInt32(const json& value) {
    uint32_t low_bits = 0;
    if (value.is_boolean()) {
        low_bits = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_integer() && !value.is_number_unsigned()) {
        low_bits = static_cast<uint32_t>(value.get<int64_t>());
    } else if (value.is_number_unsigned()) {
        low_bits = static_cast<uint32_t>(value.get<uint64_t>());
    } else if (value.is_number_float()) {
        low_bits = static_cast<uint32_t>(wrapWhole(std::trunc(value.get<double>()), kTwoPow32));
    } else {
        throwTypeError("number", value);
    }
    return static_cast<int32_t>(low_bits);
}

// Unsigned 64-bit field: any number (booleans refused); negative values wrap modulo 2^64.
uint64_t toUint64(const json& value) {
    if (value.is_number_unsigned()) {
        return value.get<uint64_t>();
    }
    if (value.is_number_integer()) {
        return static_cast<uint64_t>(value.get<int64_t>());
    }
    if (value.is_number_float()) {
        const double whole = std::trunc(value.get<double>());
        // Within the int64 range the exact integer wraps like a negative integer does; the
        // double residue of a small negative number would round up to 2^64.
        if (whole >= -kTwoPow63 && whole < kTwoPow63) {
            return static_cast<uint64_t>(static_cast<int64_t>(whole));
        }
        double wrapped = wrapWhole(whole, kTwoPow64);
        // A residue that rounds up to 2^64 itself stands for 0 modulo 2^64.
        return wrapped >= kTwoPow64 ? 0 : static_cast<uint64_t>(wrapped);
    }
    throwTypeError("number", value);
}

std::string toText(const json& value) {
    if (!value.is_string()) {
        throwTypeError("string", value);
    }
    return value.get<std::string>();
}

bool toFlag(const json& value) {
    if (!value.is_boolean()) {
        throwTypeError("boolean", value);
    }
    return value.get<bool>();
}

std::vector<std::string> toTextList(const json& value) {
    if (!value.is_array()) {
        throwTypeError("array", value);
    }
    std::vector<std::string> list;
    for (const json& element : value) {
        list.push_back(toText(element));
    }
    return list;
}

}  // namespace

ZaveVozavaConfig ZaveVozavaConfig::fromJson(const json& j) {
    ZaveVozavaConfig config;
    if (!j.is_object()) {
        return config;
    }
    auto text = [&j](const char* key, std::string& field) {
        if (j.contains(key))
            field = toText(j.at(key));
    };
    auto int32 = [&j](const char* key, int32_t& field) {
        if (j.contains(key))
            field = toInt32(j.at(key));
    };
    auto flag = [&j](const char* key, bool& field) {
        if (j.contains(key))
            field = toFlag(j.at(key));
    };

    // Field order matters: the first wrongly typed key in this order is the one reported.
    text("daemon_id", config.daemon_id);
    text("daemon_name", config.daemon_name);
    text("controller_url", config.controller_url);
    text("api_key", config.api_key);
    text("bind_address", config.bind_address);
    int32("port", config.port);
    int32("heartbeat_interval_ms", config.heartbeat_interval_ms);
    int32("metrics_interval_ms", config.metrics_interval_ms);
    flag("auto_register", config.auto_register);
    text("data_dir", config.data_dir);
    text("log_file", config.log_file);
    text("tls_cert", config.tls_cert);
    text("tls_key", config.tls_key);
    if (j.contains("labels")) {
        config.labels = toTextList(j.at("labels"));
    }
    flag("storage_enabled", config.storage_enabled);
    text("storage_backend", config.storage_backend);
    text("storage_path", config.storage_path);
    flag("nfs_enabled", config.nfs_enabled);
    int32("nfs_port", config.nfs_port);
    text("ganesha_config_path", config.ganesha_config_path);
    flag("agent_storage_enabled", config.agent_storage_enabled);
    text("agent_storage_source", config.agent_storage_source);
    flag("vector_enabled", config.vector_enabled);
    text("vector_path", config.vector_path);
    text("embedding_url", config.embedding_url);
    text("embedding_model", config.embedding_model);
    int32("embedding_dimension", config.embedding_dimension);
    flag("sandbox_host_exec", config.sandbox_host_exec);
    text("sandbox_volume_root", config.sandbox_volume_root);
    int32("request_memory_budget_mb", config.request_memory_budget_mb);
    text("config_id", config.config_id);
    if (j.contains("config_timestamp")) {
        config.config_timestamp = toUint64(j.at("config_timestamp"));
    }
    if (j.contains("allowed_hosts")) {
        config.allowed_hosts = toTextList(j.at("allowed_hosts"));
    }
    return config;
}

}  // namespace korvax::data
