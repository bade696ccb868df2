// The storage service on the memory and S3 backends that its factory creates.

#include <gtest/gtest.h>

#include "s3rver_server.h"
#include "storage/storage_service.h"

namespace korvax::data {
namespace {

using korvax::test::S3rverServer;

// Runs initialize with its progress lines kept out of the test output.
bool startQuietly(StorageService* service, const StorageServiceConfig& config) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool started = service->initialize(config);
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    return started;
}

StorageWriteRequest writeRequest(const std::string& tenant, const std::string& path,
                                 const std::string& data) {
    StorageWriteRequest request;
    request.tenant_id = tenant;
    request.path = path;
    request.data = data;
    return request;
}

TEST(ServiceOnMemoryBackend, StoresFilesOfTheDefaultTenantAndNamesTheBackend) {
    StorageService service;
    StorageServiceConfig config;
    config.backend = StorageBackendType::MEMORY;
    config.base_path = "/nonexistent/kq-memory-test";
    ASSERT_TRUE(startQuietly(&service, config));
    EXPECT_EQ(service.getMetrics()["backend"], "memory");
    ASSERT_TRUE(service.write(writeRequest("default", "docs/a.txt", "hello")).success);
    StorageReadRequest read;
    read.tenant_id = "default";
    read.path = "docs/a.txt";
    EXPECT_EQ(service.read(read).data, "hello");
    EXPECT_EQ(service.getTenantUsage("default").storage_used_bytes, 5);
    EXPECT_EQ(service.getAbsolutePath("default", "docs/a.txt"), "memory://default/docs/a.txt");
}

TEST(ServiceOnS3Backend, WithoutABucketTheServiceDoesNotStart) {
    StorageService service;
    StorageServiceConfig config;
    config.backend = StorageBackendType::S3;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(service.initialize(config));
    EXPECT_NE(
        ::testing::internal::GetCapturedStderr().find("[StorageService] S3 bucket not configured"),
        std::string::npos);
}

TEST(ServiceOnS3Backend, TenantsGetARootMarkerAndFilesGoToTheBucket) {
    S3rverServer server;
    std::string error;
    ASSERT_TRUE(server.start("service-bucket", &error)) << error;
    StorageService service;
    StorageServiceConfig config;
    config.backend = StorageBackendType::S3;
    config.base_path = "/nonexistent/kq-s3-test";
    config.s3.endpoint = server.endpoint();
    config.s3.bucket = "service-bucket";
    config.s3.access_key = S3rverServer::kAccessKey;
    config.s3.secret_key = S3rverServer::kSecretKey;
    ASSERT_TRUE(startQuietly(&service, config));
    EXPECT_EQ(service.getMetrics()["backend"], "s3");
    EXPECT_TRUE(service.stat("default", "").success);

    ASSERT_TRUE(service.write(writeRequest("default", "my docs/a.txt", "0123456789")).success);
    ASSERT_TRUE(service.copy("default", "my docs/a.txt", "b.txt").success);
    EXPECT_EQ(service.getTenantUsage("default").storage_used_bytes, 20);

    TenantConfig small;
    small.id = "small";
    small.storage_quota_bytes = 15;
    ASSERT_TRUE(service.createTenant(small));
    ASSERT_TRUE(service.write(writeRequest("small", "a.txt", "0123456789")).success);
    // The copy would take the tenant over its quota: the store reports the object's size.
    const auto refused = service.copy("small", "a.txt", "b.txt");
    EXPECT_EQ(refused.error, "Storage quota exceeded for tenant: small");

    ASSERT_TRUE(service.deleteTenant("small", true));
    EXPECT_FALSE(service.getTenant("small"));
    StorageReadRequest read;
    read.tenant_id = "default";
    read.path = "b.txt";
    EXPECT_EQ(service.read(read).data, "0123456789");
}

}  // namespace
}  // namespace korvax::data
