# The desktop shell: GTK 3 + WebKitGTK 4.1 window, the loopback development
# server's tests (cpp-httplib as their client), brotli for the packed page, libsodium for SHA-256.
pkg_check_modules(NL_SHELL REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 cpp-httplib libbrotlidec libsodium)
pkg_check_modules(NL_BROTLI_ENC REQUIRED IMPORTED_TARGET libbrotlienc)
target_link_libraries(nightloom_core PUBLIC PkgConfig::NL_SHELL)

# The page's bytes: built by Vite when ui/'s npm packages are installed,
# otherwise the plain fallback page in ui/fallback (no scripts to build).
add_executable(nightloom_pack_assets ${PROJECT_SOURCE_DIR}/tools/pack_assets/pack_assets.cpp)
target_link_libraries(nightloom_pack_assets PRIVATE PkgConfig::NL_BROTLI_ENC)

set(NL_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(NL_UI_PACKED ${CMAKE_BINARY_DIR}/generated/ui_assets.cpp)
option(NIGHTLOOM_UI_FALLBACK "Pack the fallback page even when the page can be built" OFF)
if(EXISTS ${NL_UI_DIR}/node_modules/.bin/vite AND NOT NIGHTLOOM_UI_FALLBACK)
  find_program(NL_NPM npm REQUIRED)
  file(GLOB_RECURSE NL_UI_SOURCES CONFIGURE_DEPENDS
       ${NL_UI_DIR}/src/* ${NL_UI_DIR}/public/*)
  list(APPEND NL_UI_SOURCES ${NL_UI_DIR}/index.html ${NL_UI_DIR}/smoke.html ${NL_UI_DIR}/package.json
       ${NL_UI_DIR}/vite.config.ts ${NL_UI_DIR}/tsconfig.json)
  set(NL_UI_OUT ${CMAKE_BINARY_DIR}/ui-dist)
  add_custom_command(
    OUTPUT ${NL_UI_OUT}/index.html
    COMMAND ${NL_NPM} run --silent build -- --outDir ${NL_UI_OUT} --emptyOutDir --logLevel warn
    WORKING_DIRECTORY ${NL_UI_DIR}
    DEPENDS ${NL_UI_SOURCES}
    COMMENT "Building the page with Vite"
    VERBATIM)
  set(NL_UI_STAMP ${NL_UI_OUT}/index.html)
  set_property(GLOBAL PROPERTY NIGHTLOOM_FALLBACK_PAGE OFF)
  message(STATUS "Page: built with Vite from ui/")
else()
  set(NL_UI_OUT ${NL_UI_DIR}/fallback)
  file(GLOB_RECURSE NL_UI_STAMP CONFIGURE_DEPENDS ${NL_UI_OUT}/*)
  set_property(GLOBAL PROPERTY NIGHTLOOM_FALLBACK_PAGE ON)
  message(STATUS "Page: packing the fallback page (ui/ npm packages missing, or NIGHTLOOM_UI_FALLBACK)")
endif()
add_custom_command(
  OUTPUT ${NL_UI_PACKED}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND nightloom_pack_assets ${NL_UI_OUT} ${NL_UI_PACKED}
  DEPENDS nightloom_pack_assets ${NL_UI_STAMP}
  COMMENT "Packing the page"
  VERBATIM)
target_sources(nightloom_core PRIVATE ${NL_UI_PACKED})
