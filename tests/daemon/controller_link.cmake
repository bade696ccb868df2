# Tests of the controller messages and the cluster discovery client.
add_executable(controller_link_test
  ${CMAKE_CURRENT_LIST_DIR}/cluster_discovery_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller_messages_test.cpp)
target_link_libraries(controller_link_test PRIVATE
  kq_controller_link kq_test_support GTest::gtest_main Threads::Threads)
gtest_discover_tests(controller_link_test)

# End-to-end: the built binary against the stand-in controller.
add_executable(controller_link_e2e_test ${CMAKE_CURRENT_LIST_DIR}/controller_link_e2e_test.cpp)
target_link_libraries(controller_link_e2e_test PRIVATE kq_test_support GTest::gtest_main)
gtest_discover_tests(controller_link_e2e_test DISCOVERY_TIMEOUT 60)
