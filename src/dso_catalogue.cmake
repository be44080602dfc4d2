# The packed deep-sky catalogue, generated from OpenNGC (kstars-data's
# OpenNGC.kscat, fetched into the build cache by tools/deps.d/dso_catalogue.sh)
# by tools/build_dso_catalogue. Without the file the build still configures
# and packs an empty table: the catalogue then holds the curated objects only.
if(DEFINED ENV{NIGHTLOOM_DEPS_CACHE})
  set(NL_DEPS_CACHE_DEFAULT $ENV{NIGHTLOOM_DEPS_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(NL_DEPS_CACHE_DEFAULT $ENV{XDG_CACHE_HOME}/nightloom-build)
else()
  set(NL_DEPS_CACHE_DEFAULT $ENV{HOME}/.cache/nightloom-build)
endif()
set(NIGHTLOOM_OPENNGC_KSCAT ${NL_DEPS_CACHE_DEFAULT}/kstars-data/OpenNGC.kscat
    CACHE FILEPATH "OpenNGC.kscat from kstars-data, the deep-sky catalogue's source")

set(NL_DSO_TOOL ${PROJECT_SOURCE_DIR}/tools/build_dso_catalogue/build_dso_catalogue.py)
set(NL_DSO_CPP ${CMAKE_BINARY_DIR}/generated/dso_catalogue_data.cpp)
find_package(Python3 COMPONENTS Interpreter)
if(EXISTS ${NIGHTLOOM_OPENNGC_KSCAT} AND Python3_Interpreter_FOUND)
  # An empty table left by an earlier configure without the source would
  # look newer than the source: drop it so the generator runs.
  if(EXISTS ${NL_DSO_CPP})
    file(STRINGS ${NL_DSO_CPP} NL_DSO_EMPTY_MARK LIMIT_COUNT 1 REGEX "Generated without OpenNGC")
    if(NL_DSO_EMPTY_MARK)
      file(REMOVE ${NL_DSO_CPP})
    endif()
  endif()
  add_custom_command(
    OUTPUT ${NL_DSO_CPP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${Python3_EXECUTABLE} ${NL_DSO_TOOL} --kscat ${NIGHTLOOM_OPENNGC_KSCAT}
            --tsv ${CMAKE_BINARY_DIR}/generated/dso_catalogue.tsv --cpp ${NL_DSO_CPP}
    DEPENDS ${NL_DSO_TOOL} ${NIGHTLOOM_OPENNGC_KSCAT}
    COMMENT "Generating the deep-sky catalogue from OpenNGC"
    VERBATIM)
  message(STATUS "Deep-sky catalogue: generated from ${NIGHTLOOM_OPENNGC_KSCAT}")
else()
  configure_file(${PROJECT_SOURCE_DIR}/tools/build_dso_catalogue/dso_catalogue_empty.cpp.in
                 ${NL_DSO_CPP} COPYONLY)
  message(WARNING "Deep-sky catalogue: ${NIGHTLOOM_OPENNGC_KSCAT} not found "
                  "(or no python3): run ./dev.sh deps to fetch it. This build packs only "
                  "the 50 curated objects, and the tests that need the full catalogue are skipped.")
endif()
target_sources(nightloom_core PRIVATE ${NL_DSO_CPP})
