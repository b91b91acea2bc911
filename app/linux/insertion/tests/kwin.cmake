# The clipboard and pasting on a real KWin session (kwin_wayland headless,
# Xwayland, native Wayland GTK entries); keys through KWin's fake-input
# protocol, whose description comes with plasma-wayland-protocols.
find_program(FENRO_WAYLAND_SCANNER wayland-scanner)
find_file(FENRO_FAKE_INPUT_XML fake-input.xml PATHS /usr/share PATH_SUFFIXES plasma-wayland-protocols NO_DEFAULT_PATH)
if(FENRO_WAYLAND_SCANNER AND FENRO_FAKE_INPUT_XML)
  set(fenro_fake_input_dir ${CMAKE_CURRENT_BINARY_DIR}/fake_input)
  add_custom_command(
    OUTPUT ${fenro_fake_input_dir}/fake-input-client-protocol.h ${fenro_fake_input_dir}/fake-input-protocol.c
    COMMAND ${CMAKE_COMMAND} -E make_directory ${fenro_fake_input_dir}
    COMMAND ${FENRO_WAYLAND_SCANNER} client-header ${FENRO_FAKE_INPUT_XML} ${fenro_fake_input_dir}/fake-input-client-protocol.h
    COMMAND ${FENRO_WAYLAND_SCANNER} private-code ${FENRO_FAKE_INPUT_XML} ${fenro_fake_input_dir}/fake-input-protocol.c
    DEPENDS ${FENRO_FAKE_INPUT_XML})
  add_library(fenro_kwin_fake_input STATIC ${fenro_fake_input_dir}/fake-input-protocol.c
    ${fenro_fake_input_dir}/fake-input-client-protocol.h)
  target_include_directories(fenro_kwin_fake_input PUBLIC ${fenro_fake_input_dir})
  target_link_libraries(fenro_kwin_fake_input PUBLIC PkgConfig::FENRO_LINUX_DEPS)

  # The stand-in portal that presses the paste keys in the KWin session.
  add_executable(fenro_kwin_portal ${FENRO_LINUX_TEST_RIG}/fake_portal.cpp)
  target_compile_definitions(fenro_kwin_portal PRIVATE FENRO_FAKE_PORTAL_KWIN_KEYS)
  target_include_directories(fenro_kwin_portal PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fenro_kwin_portal PRIVATE fenro_kwin_fake_input)

  # A clipboard manager that reads every content of Wayland's clipboard.
  add_executable(fenro_clipboard_watcher ${FENRO_LINUX_TEST_RIG}/clipboard_watcher.cpp)
  target_link_libraries(fenro_clipboard_watcher PRIVATE fenro_app)

  # A GTK entry that is also a clipboard manager in the same process, and a
  # clipboard manager of X's, on Xwayland, that reads late.
  add_executable(fenro_watching_entry_client ${FENRO_LINUX_TEST_RIG}/gtk_entry_client.cpp)
  target_compile_definitions(fenro_watching_entry_client PRIVATE FENRO_ENTRY_WATCHES_CLIPBOARD)
  target_include_directories(fenro_watching_entry_client PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(fenro_watching_entry_client PRIVATE PkgConfig::FENRO_TEST_GTK PkgConfig::FENRO_LINUX_DEPS)
  target_compile_options(fenro_watching_entry_client PRIVATE -fno-sanitize=all)
  target_link_options(fenro_watching_entry_client PRIVATE -fno-sanitize=all)
  # (fenro_x_clipboard_watcher: readers.cmake)

  # A Qt 5 line edit, where Qt's development files are installed: not a test
  # subject, so no sanitizer runs in it.
  find_package(Qt5 QUIET COMPONENTS Widgets)
  if(Qt5Widgets_FOUND)
    add_executable(fenro_qt_entry_client ${FENRO_LINUX_TEST_RIG}/qt_entry_client.cpp)
    target_link_libraries(fenro_qt_entry_client PRIVATE Qt5::Widgets)
    set_target_properties(fenro_qt_entry_client PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(fenro_qt_entry_client PRIVATE -fno-sanitize=all)
    target_link_options(fenro_qt_entry_client PRIVATE -fno-sanitize=all)
  endif()

  # Wayland's clipboard alone, with its own thread; the pastes go through the
  # portal's D-Bus calls, whose library ThreadSanitizer cannot follow.
  fenro_add_test(fenro_kwin_clipboard_tests THREADED
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/wayland_clipboard_test.cpp
    LIBS fenro_app fenro_kwin_fake_input)
  # The second-dictation table waits out the fetch limit in each of its cases.
  fenro_add_test(fenro_kwin_paste_tests TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kwin_paste_test.cpp
    LIBS fenro_app fenro_kwin_fake_input)
  # Which reads of the clipboard are a paste's: clipboard managers beside the
  # window, in its process and on Xwayland.
  fenro_add_test(fenro_kwin_readers_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/kwin_readers_test.cpp
    LIBS fenro_app fenro_kwin_fake_input)
  if(TARGET fenro_kwin_readers_tests)
    add_dependencies(fenro_kwin_readers_tests fenro_watching_entry_client fenro_x_clipboard_watcher)
    target_compile_definitions(fenro_kwin_readers_tests PRIVATE
      FENRO_WATCHING_ENTRY_CLIENT="$<TARGET_FILE:fenro_watching_entry_client>"
      FENRO_X_CLIPBOARD_WATCHER="$<TARGET_FILE:fenro_x_clipboard_watcher>")
  endif()
  foreach(t fenro_kwin_clipboard_tests fenro_kwin_paste_tests fenro_kwin_readers_tests)
    if(TARGET ${t})
      add_dependencies(${t} fenro_kwin_portal fenro_gtk_entry_client fenro_clipboard_watcher)
      target_compile_definitions(${t} PRIVATE
        FENRO_KWIN_PORTAL="$<TARGET_FILE:fenro_kwin_portal>"
        FENRO_CLIPBOARD_WATCHER="$<TARGET_FILE:fenro_clipboard_watcher>"
        FENRO_GTK_ENTRY_CLIENT="$<TARGET_FILE:fenro_gtk_entry_client>")
      if(TARGET fenro_qt_entry_client)
        add_dependencies(${t} fenro_qt_entry_client)
        target_compile_definitions(${t} PRIVATE FENRO_QT_ENTRY_CLIENT="$<TARGET_FILE:fenro_qt_entry_client>")
      endif()
    endif()
  endforeach()
endif()
