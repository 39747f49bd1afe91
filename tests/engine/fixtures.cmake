# Test models and model archives, made by the script at build time.
set(HAZEON_ENGINE_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/engine-fixtures)
add_custom_command(
  OUTPUT ${HAZEON_ENGINE_FIXTURES}/stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${HAZEON_ENGINE_FIXTURES}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/make_test_models.py fixtures ${HAZEON_ENGINE_FIXTURES}
  COMMAND ${CMAKE_COMMAND} -E touch ${HAZEON_ENGINE_FIXTURES}/stamp
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/make_test_models.py
  COMMENT "Making the engine's test models")
add_custom_target(engine_fixtures DEPENDS ${HAZEON_ENGINE_FIXTURES}/stamp)
add_dependencies(test_engine engine_fixtures)
target_compile_definitions(test_engine PRIVATE HAZEON_ENGINE_FIXTURES="${HAZEON_ENGINE_FIXTURES}")
