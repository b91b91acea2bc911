# Desktop shortcuts, the GNOME keybinding, desktop entries and the portal
# host registration. The bus tests start their own dbus-daemon with a fake
# GlobalShortcuts / Registry portal; the keybinding tests put a fake
# gsettings first on PATH.

add_executable(fenro_desktop_fake_portal ${CMAKE_CURRENT_LIST_DIR}/desktop_fake_portal.cpp)
target_link_libraries(fenro_desktop_fake_portal PRIVATE PkgConfig::FENRO_LINUX_DEPS)

fenro_add_test(fenro_desktop_shortcuts_tests THREADED
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_shortcuts_test.cpp
  LIBS fenro_app)
# GLib itself is not built with ThreadSanitizer, so GDBus's worker threads
# only give false reports there: these run in the ordinary build alone.
fenro_add_test(fenro_desktop_portal_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_portal_test.cpp
  LIBS fenro_app)
fenro_add_test(fenro_desktop_entries_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_entries_test.cpp
  LIBS fenro_app)
foreach(t fenro_desktop_shortcuts_tests fenro_desktop_portal_tests fenro_desktop_entries_tests)
  if(TARGET ${t})
    add_dependencies(${t} fenro_desktop_fake_portal)
    target_compile_definitions(${t} PRIVATE
      FENRO_DESKTOP_FAKE_PORTAL="$<TARGET_FILE:fenro_desktop_fake_portal>")
  endif()
endforeach()
