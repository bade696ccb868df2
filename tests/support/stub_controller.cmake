# Stand-in cluster controller (python3) and its C++ handle, part of the shared test support.
target_sources(kq_test_support PRIVATE ${CMAKE_CURRENT_LIST_DIR}/stub_controller.cpp)
target_compile_definitions(kq_test_support PRIVATE
  KQ_STUB_CONTROLLER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/stub_controller.py"
  KQ_PYTHON3_PROGRAM="${KQ_PYTHON3}")
target_link_libraries(kq_test_support PUBLIC nlohmann_json::nlohmann_json)

# Stand-in embedding server: the stand-in controller answering the embedding routes.
target_sources(kq_test_support PRIVATE ${CMAKE_CURRENT_LIST_DIR}/stub_embedder.cpp)
target_compile_definitions(kq_test_support PRIVATE
  KQ_STUB_EMBEDDER_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/stub_embedder.py")
