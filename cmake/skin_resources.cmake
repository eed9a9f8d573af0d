# SPDX-License-Identifier: MIT
# The skin bitmaps and the icon (ui/skin_resources.hpp): tools/skin_gen draws them on the build
# machine with Cairo and Pango, and its generated source of PNG byte arrays is compiled into `ui`.
# Included from ui/CMakeLists.txt after the `ui` target; needs PkgConfig::CAIRO (cairo, pangocairo).
add_executable(skin_gen ${PROJECT_SOURCE_DIR}/tools/skin_gen/skin_gen.cpp ${PROJECT_SOURCE_DIR}/tools/skin_gen/skin_art.cpp)
target_link_libraries(skin_gen PRIVATE PkgConfig::CAIRO)
# A host tool with fixed input: built without the sanitizers, which would report on fontconfig's and
# GLib's own uninstrumented threads and caches rather than on this code.
set_target_properties(skin_gen PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra;-Werror" LINK_OPTIONS "")

set(TOLVANE_SKIN_DIR ${CMAKE_BINARY_DIR}/skin CACHE INTERNAL "Folder of the generated skin PNGs")
set(skin_source ${CMAKE_CURRENT_BINARY_DIR}/skin_resources.cpp)
add_custom_command(
  OUTPUT ${skin_source}
  COMMAND skin_gen ${TOLVANE_SKIN_DIR} ${skin_source}
  DEPENDS skin_gen
  COMMENT "Drawing the skin into ${TOLVANE_SKIN_DIR}"
  VERBATIM)
target_sources(ui PRIVATE ${skin_source})
