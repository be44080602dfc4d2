# Packed learned models: each slot whose file lies in data/models/ is
# assembled into the program (engine/restoration/packed_models.cpp); a slot
# without a file stays empty and its stage stays off. A file of the wrong
# size stops the configuration: the loaders would refuse it anyway. So does
# a file without its training record (data/models/<stem>.json), or one whose
# size or SHA-256 differs from what the record says (cmake/model_record.cmake).
include(${PROJECT_SOURCE_DIR}/cmake/model_record.cmake)
set(NIGHTLOOM_MODEL_SLOTS
    "DENOISE denoise.nldn 150460"
    "UNET unet.nlun 1147236"
    "SINGLE_FRAME single_frame.nlun 1147236"
    "DEBLUR deblur.nlun 1147236"
    "DEBLUR_SMALL deblur_small.nlun 1147236"
    "PHONE_PLANET phone_planet.nlun 1151852")
set(NIGHTLOOM_PACKED_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/engine/restoration/packed_models.cpp)
foreach(slot IN LISTS NIGHTLOOM_MODEL_SLOTS)
  string(REPLACE " " ";" slot "${slot}")
  list(GET slot 0 slot_name)
  list(GET slot 1 slot_file)
  list(GET slot 2 slot_size)
  set(slot_path ${PROJECT_SOURCE_DIR}/data/models/${slot_file})
  if(EXISTS ${slot_path})
    file(SIZE ${slot_path} found_size)
    if(NOT found_size EQUAL slot_size)
      message(FATAL_ERROR "data/models/${slot_file} holds ${found_size} bytes, the slot takes ${slot_size}")
    endif()
    nightloom_check_model_record(${slot_path} data/models/${slot_file} record_sentence)
    if(record_sentence)
      message(FATAL_ERROR "${record_sentence}")
    endif()
    get_filename_component(slot_stem ${slot_file} NAME_WLE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${slot_path}
                 ${PROJECT_SOURCE_DIR}/data/models/${slot_stem}.json)
    set_property(SOURCE ${NIGHTLOOM_PACKED_SOURCE} APPEND PROPERTY COMPILE_DEFINITIONS
                 NIGHTLOOM_PACKED_${slot_name}="${slot_path}")
    set_property(SOURCE ${NIGHTLOOM_PACKED_SOURCE} APPEND PROPERTY OBJECT_DEPENDS ${slot_path})
  endif()
endforeach()
