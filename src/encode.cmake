# The video writer (engine/encode): giflib for the GIF container and its LZW coding.
pkg_check_modules(NL_ENCODE_DEPS REQUIRED IMPORTED_TARGET libgif)
target_link_libraries(nightloom_core PUBLIC PkgConfig::NL_ENCODE_DEPS)
