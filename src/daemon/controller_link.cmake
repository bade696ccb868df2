# The controller link: the messages to the cluster controller and the cluster
# discovery client. A library of its own so that its tests need no daemon.
add_library(kq_controller_link STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cluster_discovery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/controller_messages.cpp)
target_include_directories(kq_controller_link PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kq_controller_link PUBLIC kq_memory nlohmann_json::nlohmann_json CURL::libcurl
  PRIVATE kq_log)
