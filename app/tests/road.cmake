fenro_add_test(fenro_road_notices_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/road_notices_test.cpp
  LIBS fenro_app)
fenro_add_test(fenro_road_controller_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/road_controller_test.cpp
  LIBS fenro_app)
fenro_add_test(fenro_road_finisher_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/road_finisher_test.cpp
  LIBS fenro_app)

# The whole road on a private X server, with the insertion tests' X client as
# the focused window. Needs Xvfb, xdotool and espeak-ng.
fenro_add_test(fenro_road_e2e_tests SERIAL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/road_e2e_test.cpp
  LIBS fenro_app)
if(TARGET fenro_road_e2e_tests AND TARGET fenro_x11_test_client)
  add_dependencies(fenro_road_e2e_tests fenro_x11_test_client)
  target_compile_definitions(fenro_road_e2e_tests PRIVATE
    FENRO_X11_TEST_CLIENT="$<TARGET_FILE:fenro_x11_test_client>")
  # The speech engine is the scripted engine library, loaded at run time
  # through the program's binding.
  if(TARGET fenro_engine_double)
    target_link_libraries(fenro_road_e2e_tests PRIVATE fenro_engine_double)
    target_compile_definitions(fenro_road_e2e_tests PRIVATE
      FENRO_ENGINE_DOUBLE="$<TARGET_FILE:fenro_engine_double>")
  endif()
endif()

# The same road with the real engine library and a generated tiny model,
# run from the engine's test stage so that lib/ sits beside its folder.
if(TARGET fenro_whisper_teststage AND TARGET fenro_model_writer)
  fenro_add_test(fenro_road_e2e_real_tests SERIAL TIMEOUT 180
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/road_e2e_real_test.cpp
    LIBS fenro_app fenro_model_writer)
  set_target_properties(fenro_road_e2e_real_tests PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fenro-whisper/teststage/bin)
  add_dependencies(fenro_road_e2e_real_tests fenro_whisper_teststage fenro_x11_test_client)
  target_compile_definitions(fenro_road_e2e_real_tests PRIVATE
    FENRO_X11_TEST_CLIENT="$<TARGET_FILE:fenro_x11_test_client>")
endif()

# The real program, staged with its engine, on Mesa's software Vulkan device:
# it starts its own Xvfb, session bus and folders. Skips where the Vulkan
# backend is not built.
if(TARGET fenro AND TARGET fenro_x11_test_client AND TARGET fenro_model_writer)
  fenro_add_test(fenro_program_vulkan_e2e_tests SERIAL TIMEOUT 600
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_vulkan_e2e_test.cpp
    LIBS fenro_app fenro_model_writer
    DEFINITIONS FENRO_PROGRAM="$<TARGET_FILE:fenro>"
                FENRO_X11_TEST_CLIENT="$<TARGET_FILE:fenro_x11_test_client>")
  add_dependencies(fenro_program_vulkan_e2e_tests fenro fenro_x11_test_client)
endif()

# Dictations on a private PulseAudio server that the test starts, with pipe
# sources it feeds in real time: which device is recorded, and what a
# microphone or a server that stops sending sound gives.
fenro_add_test(fenro_road_microphone_tests SERIAL
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/road_microphone_test.cpp
  LIBS fenro_app)
