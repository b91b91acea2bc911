# The program's icons and the two tray glyphs, embedded into fenro_app as
# byte arrays generated from committed PNGs: the application icon (128 px)
# and the window icon (32 px) rendered from app/shell/icons/icon.svg by
# app/shell/icons/render.sh, the glyphs drawn by assets/draw_icons.py.
set(fenro_image_dir ${CMAKE_CURRENT_LIST_DIR}/assets)
get_filename_component(fenro_icon_dir ${CMAKE_CURRENT_LIST_DIR}/../shell/icons ABSOLUTE)
set(fenro_images_cpp ${CMAKE_CURRENT_BINARY_DIR}/desktop_images.cpp)
set(fenro_images
  kAppIcon=${fenro_icon_dir}/128x128.png
  kWindowIcon=${fenro_icon_dir}/32x32.png
  kTrayDark=${fenro_image_dir}/tray_dark.png
  kTrayWhite=${fenro_image_dir}/tray_white.png)
list(JOIN fenro_images "|" fenro_images_arg)
add_custom_command(
  OUTPUT ${fenro_images_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${fenro_images_cpp} "-DINPUTS=${fenro_images_arg}"
          -P ${fenro_image_dir}/embed_images.cmake
  DEPENDS ${fenro_image_dir}/embed_images.cmake ${fenro_icon_dir}/128x128.png ${fenro_icon_dir}/32x32.png
          ${fenro_image_dir}/tray_dark.png ${fenro_image_dir}/tray_white.png
  COMMENT "Embedding the program's icons"
  VERBATIM)
target_sources(fenro_app PRIVATE ${fenro_images_cpp})
# The generating rule lives in this folder; a target here carries it.
add_custom_target(fenro_desktop_images DEPENDS ${fenro_images_cpp})
add_dependencies(fenro_app fenro_desktop_images)

# The package icons in the icon theme, under the names the desktop entries
# give: the program's id (the applications entry) and "fenro" (the autostart
# entry). 128x128@2x.png is the 256 px icon, icon.png the 512 px one.
foreach(pair "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256" "icon.png=512x512")
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 file)
  list(GET parts 1 size)
  foreach(name com.torvex.Fenro fenro)
    install(FILES ${fenro_icon_dir}/${file} DESTINATION share/icons/hicolor/${size}/apps
            RENAME ${name}.png COMPONENT icons)
  endforeach()
endforeach()
