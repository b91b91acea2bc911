# The overlay and the keyboard's focus on real desktops: openbox on an Xvfb,
# and under Wayland sway (headless, run as an unprivileged user), GNOME Shell
# and KWin (where its fake-input protocol's description is installed), with
# a GTK entry on Xwayland as the window the user types into.
fenro_add_test(fenro_overlay_focus_tests GUI TIMEOUT 300 LOCK gnome-shell
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/overlay_focus_test.cpp
  LIBS fenro_app)
if(TARGET fenro_overlay_focus_tests)
  add_dependencies(fenro_overlay_focus_tests fenro_gtk_entry_client)
  target_compile_definitions(fenro_overlay_focus_tests PRIVATE
    FENRO_GTK_ENTRY_CLIENT="$<TARGET_FILE:fenro_gtk_entry_client>")
  if(TARGET fenro_kwin_fake_input)
    target_link_libraries(fenro_overlay_focus_tests PRIVATE fenro_kwin_fake_input)
    target_compile_definitions(fenro_overlay_focus_tests PRIVATE FENRO_KWIN_TESTS)
  endif()
endif()
