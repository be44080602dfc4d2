# The picture writers' tests read the files back with independent decoders:
# libpng, libjpeg, libtiff, and lcms2 for the embedded colour profile.
if(TARGET test_engine)
  pkg_check_modules(NL_EXPORT_TEST_DEPS REQUIRED IMPORTED_TARGET lcms2 libtiff-4 libpng libjpeg zlib)
  target_link_libraries(test_engine PRIVATE PkgConfig::NL_EXPORT_TEST_DEPS)
endif()
