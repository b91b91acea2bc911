# The application icon and the two tray glyphs, embedded into fenro_app as
# byte arrays generated from the PNGs in assets/ (drawn by
# assets/draw_icons.py and committed).
set(fenro_image_dir ${CMAKE_CURRENT_LIST_DIR}/assets)
set(fenro_images_cpp ${CMAKE_CURRENT_BINARY_DIR}/desktop_images.cpp)
set(fenro_images
  kAppIcon=${fenro_image_dir}/app_icon.png
  kTrayDark=${fenro_image_dir}/tray_dark.png
  kTrayWhite=${fenro_image_dir}/tray_white.png)
list(JOIN fenro_images "|" fenro_images_arg)
add_custom_command(
  OUTPUT ${fenro_images_cpp}
  COMMAND ${CMAKE_COMMAND} -DOUT=${fenro_images_cpp} "-DINPUTS=${fenro_images_arg}"
          -P ${fenro_image_dir}/embed_images.cmake
  DEPENDS ${fenro_image_dir}/embed_images.cmake ${fenro_image_dir}/app_icon.png
          ${fenro_image_dir}/tray_dark.png ${fenro_image_dir}/tray_white.png
  COMMENT "Embedding the program's icons"
  VERBATIM)
target_sources(fenro_app PRIVATE ${fenro_images_cpp})
# The generating rule lives in this folder; a target here carries it.
add_custom_target(fenro_desktop_images DEPENDS ${fenro_images_cpp})
add_dependencies(fenro_app fenro_desktop_images)
