# The loader runs the real engine library with tiny generated models, from a
# staged tree like the program's own (lib/ beside bin/, backends in lib/Fenro).
if(NOT FENRO_TSAN AND EXISTS "${FENRO_ENGINE_PREFIX}/lib")
  set(_loader_stage ${CMAKE_CURRENT_BINARY_DIR}/loaderstage)
  add_custom_target(fenro_loader_teststage ALL
    COMMAND ${CMAKE_COMMAND} -DPREFIX=${FENRO_ENGINE_PREFIX} -DSTAGE=${_loader_stage}
            -P ${PROJECT_SOURCE_DIR}/cmake/StageEngine.cmake
    COMMENT "Staging the speech engine for the model loader's tests")
  fenro_add_test(fenro_model_loader_tests ENGINE TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_loader_test.cpp ${CMAKE_CURRENT_LIST_DIR}/models_test_rig.cpp
    LIBS fenro_app fenro_model_writer
    DEFINITIONS MODELS_TEST_SERVER="${CMAKE_CURRENT_LIST_DIR}/models_server.py"
    DEPENDS fenro_loader_teststage)
  set_target_properties(fenro_model_loader_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_loader_stage}/bin)

  # The same on Mesa's software Vulkan device; its cases skip, saying why,
  # where the Vulkan backend is not built or no device is listed. The device
  # compiles its shaders on first use (minutes on a fresh machine; Mesa
  # caches them), hence the long limit.
  fenro_add_test(fenro_model_loader_vulkan_tests VULKAN TIMEOUT 600
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_loader_vulkan_test.cpp
    LIBS fenro_app fenro_model_writer
    DEPENDS fenro_loader_teststage)
  set_target_properties(fenro_model_loader_vulkan_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_loader_stage}/bin)
endif()
