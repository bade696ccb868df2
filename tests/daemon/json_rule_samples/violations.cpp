// Not compiled: the JSON rule checker's own test reads it and must report each marked line.
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

nlohmann::json direct(const std::string& body) {
    return nlohmann::json::parse(body);  // reported: a direct parse
}

nlohmann::json fromStream(std::ifstream& file) {
    nlohmann::json document;
    file >> document;  // reported: a stream read into a JSON value
    return document;
}

nlohmann::json binary(const std::string& body) {
    return nlohmann::json::from_msgpack(body);  // reported: a binary reader
}

int notJson(std::ifstream& file) {
    int count = 0;
    file >> count;  // not reported: no JSON value
    // json::parse(in_a_comment) is not reported either
    return count;
}
