# Text insertion, the clipboard, the RemoteDesktop portal and the X11 helpers.
# The X11 tests start an Xvfb of their own, the portal tests a private
# dbus-daemon and a fake portal written for them.
add_executable(fenro_x11_test_client ${CMAKE_CURRENT_LIST_DIR}/x11_test_client.cpp)
target_link_libraries(fenro_x11_test_client PRIVATE PkgConfig::FENRO_LINUX_DEPS)
add_executable(fenro_fake_portal ${CMAKE_CURRENT_LIST_DIR}/fake_portal.cpp)
target_link_libraries(fenro_fake_portal PRIVATE PkgConfig::FENRO_LINUX_DEPS)

fenro_add_test(fenro_x11_helper_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_helpers_test.cpp
  LIBS fenro_app)

fenro_add_test(fenro_insert_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/insert_rules_test.cpp ${CMAKE_CURRENT_LIST_DIR}/insert_x11_test.cpp
  LIBS fenro_app)
if(TARGET fenro_insert_tests)
  add_dependencies(fenro_insert_tests fenro_x11_test_client)
  target_compile_definitions(fenro_insert_tests PRIVATE
    FENRO_X11_TEST_CLIENT="$<TARGET_FILE:fenro_x11_test_client>")
endif()

fenro_add_test(fenro_insert_portal_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/insert_portal_test.cpp
  LIBS fenro_app)
if(TARGET fenro_insert_portal_tests)
  add_dependencies(fenro_insert_portal_tests fenro_fake_portal)
  target_compile_definitions(fenro_insert_portal_tests PRIVATE
    FENRO_FAKE_PORTAL="$<TARGET_FILE:fenro_fake_portal>")
endif()
