# Camera raw (LibRaw) and the ordinary still-image codecs.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NIGHTLOOM_RAW_DEPS REQUIRED IMPORTED_TARGET libraw_r libpng libtiff-4 libturbojpeg libjpeg zlib)
target_link_libraries(nightloom_core PUBLIC PkgConfig::NIGHTLOOM_RAW_DEPS)
# LibRaw's pkg-config asks for -fopenmp although the library carries its own
# OpenMP runtime and our code uses none; dropping it lets other compilers
# (the clang fuzz build) link without an OpenMP runtime of their own.
foreach(prop INTERFACE_LINK_OPTIONS INTERFACE_LINK_LIBRARIES INTERFACE_COMPILE_OPTIONS)
  get_target_property(values PkgConfig::NIGHTLOOM_RAW_DEPS ${prop})
  if(values)
    list(REMOVE_ITEM values -fopenmp)
    set_target_properties(PkgConfig::NIGHTLOOM_RAW_DEPS PROPERTIES ${prop} "${values}")
  endif()
endforeach()
