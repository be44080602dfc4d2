# The engine includes nothing from the layers that use it. The second entry
# shows the check itself catches such an include, on a small tree made here.
add_test(NAME layers.engine_includes
         COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check_engine_includes.sh ${PROJECT_SOURCE_DIR})
set(NIGHTLOOM_LAYERS_FIXTURE ${CMAKE_CURRENT_BINARY_DIR}/layers-fixture)
file(MAKE_DIRECTORY ${NIGHTLOOM_LAYERS_FIXTURE}/src/engine/pixels)
file(WRITE ${NIGHTLOOM_LAYERS_FIXTURE}/src/engine/pixels/step.cpp
     "#include \"engine/pixels/blur.hpp\"\n  #  include \"pipeline/session/session.hpp\"\n")
add_test(NAME layers.engine_includes_catches_an_upward_include
         COMMAND bash ${PROJECT_SOURCE_DIR}/tools/check_engine_includes.sh ${NIGHTLOOM_LAYERS_FIXTURE})
set_tests_properties(layers.engine_includes_catches_an_upward_include PROPERTIES
  PASS_REGULAR_EXPRESSION "src/engine/pixels/step.cpp:2:.*pipeline/session/session.hpp")
