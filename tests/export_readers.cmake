# The export render, the processing report and the export commands read
# their files back with the picture writers' independent decoders (libpng,
# libjpeg, libtiff; lcms2 for the profile).
foreach(target IN ITEMS test_pipeline test_api test_export_extras)
  if(TARGET ${target})
    pkg_check_modules(NL_EXPORT_READER_DEPS REQUIRED IMPORTED_TARGET lcms2 libtiff-4 libpng libjpeg zlib)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/engine/export/readers.cpp)
    target_link_libraries(${target} PRIVATE PkgConfig::NL_EXPORT_READER_DEPS)
  endif()
endforeach()
