# The enhancement service's HTTPS client: libcurl (OpenSSL flavour), TLS
# verified against Debian's trust roots or NIGHTLOOM_CA_FILE.
pkg_check_modules(NL_CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(nightloom_core PUBLIC PkgConfig::NL_CURL)

# The prefix hashed with the machine id into the enhancement client id.
set(NIGHTLOOM_CLIENT_ID_PREFIX "lumqar-spetzile-k7q9:" CACHE STRING
    "Prefix of the enhancement client id (hashed with the machine id)")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/enhance_client/client_id.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS NIGHTLOOM_CLIENT_ID_PREFIX="${NIGHTLOOM_CLIENT_ID_PREFIX}")
