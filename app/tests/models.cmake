
# Both programs talk to models_server.py, a loopback HTTPS server they start.
set(models_rig ${CMAKE_CURRENT_LIST_DIR}/models_test_rig.cpp)
fenro_add_test(models_download_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/models_download_test.cpp ${models_rig}
  LIBS fenro_app)
fenro_add_test(models_concurrency_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/models_concurrency_test.cpp ${models_rig}
  LIBS fenro_app)
foreach(t models_download_tests models_concurrency_tests)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE MODELS_TEST_SERVER="${CMAKE_CURRENT_LIST_DIR}/models_server.py")
  endif()
endforeach()
