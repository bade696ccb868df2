# Stand-in cluster controller (python3) and its C++ handle for tests.
add_library(kq_stub_controller STATIC ${CMAKE_CURRENT_LIST_DIR}/stub_controller.cpp)
target_include_directories(kq_stub_controller PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(kq_stub_controller PRIVATE
  KQ_STUB_CONTROLLER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/stub_controller.py")
target_link_libraries(kq_stub_controller PUBLIC nlohmann_json::nlohmann_json CURL::libcurl)
