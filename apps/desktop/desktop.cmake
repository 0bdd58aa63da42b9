# The window layer: the sources in `window_sources` over the core, with GTK, WebKit and the page's
# files compiled in.
#
# The page is the web interface's build (target kestrova_ui, folder KESTROVA_UI_DIST) when that
# target exists; until then a small stand-in page from shell-page/.

add_library(kestrova_desktop_window STATIC ${window_sources})
add_library(kestrova::desktop_window ALIAS kestrova_desktop_window)
target_link_libraries(kestrova_desktop_window PUBLIC kestrova_desktop_core kestrova::webview PkgConfig::GTK3
                      PkgConfig::WEBKIT PRIVATE kestrova_options)
# Our static libraries' symbols stay out of the dynamic symbol table even where a shared library
# names them, so WebKit's own copies of inline library templates never bind to ours
# (sanitizer-instrumented in dev builds); --export-dynamic is turned off in the dependencies.
target_link_options(kestrova_desktop_window INTERFACE "LINKER:--exclude-libs,ALL")

option(KESTROVA_STAND_IN_PAGE "Embed the stand-in page even when the web interface is built" OFF)
if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/ui/CMakeLists.txt" AND NOT TARGET kestrova_ui)
  add_subdirectory(ui)
endif()
if(TARGET kestrova_ui AND NOT KESTROVA_STAND_IN_PAGE)
  if(NOT KESTROVA_UI_DIST)
    set(KESTROVA_UI_DIST "${CMAKE_CURRENT_SOURCE_DIR}/ui/dist")
  endif()
  set(kestrova_web_root "${KESTROVA_UI_DIST}")
else()
  set(kestrova_web_root "${CMAKE_CURRENT_SOURCE_DIR}/shell-page")
endif()

find_program(KESTROVA_NODE node REQUIRED)
set(kestrova_packed "${CMAKE_CURRENT_BINARY_DIR}/web-assets")
set(kestrova_embed_cpp "${CMAKE_CURRENT_BINARY_DIR}/web-assets/embedded_web_assets.cpp")
# Runs on every build; both steps are cheap when nothing changed and rewrite nothing then.
add_custom_target(kestrova_embed_assets
  COMMAND "${KESTROVA_NODE}" "${PROJECT_SOURCE_DIR}/cmake/compress_assets.mjs" "${kestrova_web_root}" "${kestrova_packed}"
  COMMAND "${CMAKE_COMMAND}" -DASSET_DIR=${kestrova_packed} -DOUT=${kestrova_embed_cpp}
          -P "${PROJECT_SOURCE_DIR}/cmake/embed_assets.cmake"
  BYPRODUCTS "${kestrova_embed_cpp}"
  COMMENT "Embedding the page's files from ${kestrova_web_root}"
  VERBATIM)
if(TARGET kestrova_ui AND NOT KESTROVA_STAND_IN_PAGE)
  add_dependencies(kestrova_embed_assets kestrova_ui)
endif()

add_library(kestrova_web_assets STATIC "${kestrova_embed_cpp}")
target_include_directories(kestrova_web_assets PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
target_link_libraries(kestrova_web_assets PUBLIC kestrova::webview PRIVATE kestrova_options)
add_dependencies(kestrova_web_assets kestrova_embed_assets)
target_link_libraries(kestrova_desktop_window PUBLIC kestrova_web_assets)
