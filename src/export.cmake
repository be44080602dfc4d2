# The picture writers (engine/export) and the marks (engine/watermark): the
# image codecs, zlib, igzip, FreeType, and the label font packed into the program.
pkg_check_modules(NL_EXPORT_DEPS REQUIRED IMPORTED_TARGET libpng libjpeg libturbojpeg zlib libdeflate libisal freetype2)
target_link_libraries(nightloom_core PUBLIC PkgConfig::NL_EXPORT_DEPS)

# Inter (SIL Open Font License 1.1) from Debian's fonts-inter-variable.
find_file(NL_LABEL_FONT Inter-roman.var.ttf
  PATHS /usr/share/fonts/truetype/inter-vf /usr/share/fonts/truetype/inter
  NO_DEFAULT_PATH REQUIRED)
add_executable(nightloom_embed_bytes ${PROJECT_SOURCE_DIR}/tools/embed_bytes/embed_bytes.cpp)
set(NL_LABEL_FONT_CPP ${CMAKE_BINARY_DIR}/generated/label_font_bytes.cpp)
add_custom_command(
  OUTPUT ${NL_LABEL_FONT_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND nightloom_embed_bytes ${NL_LABEL_FONT} ${NL_LABEL_FONT_CPP} nightloom::watermark label_font_bytes
  DEPENDS nightloom_embed_bytes ${NL_LABEL_FONT}
  COMMENT "Packing the label font"
  VERBATIM)
target_sources(nightloom_core PRIVATE ${NL_LABEL_FONT_CPP})
