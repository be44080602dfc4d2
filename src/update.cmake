# The self-updater: libarchive reads release archives, libsodium verifies
# their minisign signatures. The signing key is built in, never read from the
# environment; an empty key means this build cannot install updates.
pkg_check_modules(NL_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(NL_SODIUM REQUIRED IMPORTED_TARGET libsodium)
target_link_libraries(nightloom_core PUBLIC PkgConfig::NL_ARCHIVE PkgConfig::NL_SODIUM)

set(NIGHTLOOM_UPDATE_PUBKEY "" CACHE STRING
    "minisign public key that release packages must be signed with (empty: no updates)")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/update/update_key.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS NIGHTLOOM_UPDATE_PUBKEY="${NIGHTLOOM_UPDATE_PUBKEY}")
