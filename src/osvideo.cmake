# The system video decoder (FFmpeg's libraries) behind src/osvideo; no other
# module includes its headers.
pkg_check_modules(NIGHTLOOM_OSVIDEO_DEPS REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
target_link_libraries(nightloom_core PUBLIC PkgConfig::NIGHTLOOM_OSVIDEO_DEPS)
