# Block codecs of the XISF reader.
pkg_check_modules(NIGHTLOOM_XISF_CODECS REQUIRED IMPORTED_TARGET zlib libzstd liblz4)
target_link_libraries(nightloom_core PUBLIC PkgConfig::NIGHTLOOM_XISF_CODECS)
