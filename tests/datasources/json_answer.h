#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/http_client.h"

namespace kq_test {

// The body of an answer as JSON, after checking its status; `what` names the
// request in the failure message.
inline nlohmann::json expectJsonAnswer(const HttpResponse& response, int expected_status,
                                       const std::string& what) {
    EXPECT_EQ(response.status, expected_status) << what << ": " << response.body;
    return nlohmann::json::parse(response.body);
}

}  // namespace kq_test
