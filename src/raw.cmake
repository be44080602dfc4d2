# Camera raw (LibRaw) and the ordinary still-image codecs.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NIGHTLOOM_RAW_DEPS REQUIRED IMPORTED_TARGET libraw_r libpng libtiff-4 libturbojpeg libjpeg zlib)
target_link_libraries(nightloom_core PUBLIC PkgConfig::NIGHTLOOM_RAW_DEPS)
