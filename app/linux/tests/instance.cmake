# Single instance and the instance's D-Bus service. The tests start their own
# dbus-daemon (no service folders, so nothing real is activated) and a helper
# process that plays the running Fenro or a second start.
if(NOT FENRO_TSAN)
add_executable(fenro_instance_helper ${CMAKE_CURRENT_LIST_DIR}/instance_helper.cpp)
target_link_libraries(fenro_instance_helper PRIVATE fenro_app)

fenro_add_test(fenro_instance_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/instance_lock_test.cpp ${CMAKE_CURRENT_LIST_DIR}/instance_bus_test.cpp
  LIBS fenro_app)
if(TARGET fenro_instance_tests)
  add_dependencies(fenro_instance_tests fenro_instance_helper)
  target_compile_definitions(fenro_instance_tests PRIVATE
    FENRO_INSTANCE_HELPER="$<TARGET_FILE:fenro_instance_helper>")
endif()
endif()
