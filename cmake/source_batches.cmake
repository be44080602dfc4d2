# Compiling many small files as a few larger ones.
#
# nl_compile_in_batches(<target> <base dir> <files per batch>)
#
# Replaces the target's .cpp sources by generated files that each include
# up to <files per batch> of them, in the order the target lists them. The
# compiler then reads the common headers (the standard library, JSON, fmt,
# GoogleTest) once a batch instead of once a file, which is most of what a
# file of ours costs to compile.
#
# The generated files name the sources by their path under <base dir>, which
# must come first on the target's include path (no other folder on it may
# hold a file of the same path): their text is then the same in every
# checkout, so the compile cache serves one clone what another stored.
#
# Files of one batch share a translation unit: two helpers of the same name
# in anonymous namespaces of one batch do not compile, and are given names
# of their own. A batch can hide a file's missing include behind an earlier
# file's, so the program's own library is batched only in builds whose
# sources are also compiled one by one elsewhere (see src/CMakeLists.txt).
function(nl_compile_in_batches target base size)
  get_target_property(sources ${target} SOURCES)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(dir ${binary_dir}/${target}_batches)
  set(kept "")
  set(batches "")
  set(content "")
  set(count 0)
  set(index 0)
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    # A file with settings of its own (a definition only it sees, a
    # generated file it waits for) stays alone.
    get_source_file_property(definitions ${source} COMPILE_DEFINITIONS)
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    get_source_file_property(depends ${source} OBJECT_DEPENDS)
    if(NOT source MATCHES "\\.cpp$" OR definitions OR options OR depends)
      list(APPEND kept ${source})
      continue()
    endif()
    file(RELATIVE_PATH relative ${base} ${source})
    if(relative MATCHES "^\\.\\./")
      list(APPEND kept ${source})
      continue()
    endif()
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL size)
      file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
      list(APPEND batches ${dir}/batch_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(content "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    file(CONFIGURE OUTPUT ${dir}/batch_${index}.cpp CONTENT "${content}" @ONLY)
    list(APPEND batches ${dir}/batch_${index}.cpp)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${batches} ${kept})
endfunction()
