# The program the state-file kill test starts and kills while it saves.
add_executable(state_save_loop "${CMAKE_CURRENT_SOURCE_DIR}/tests/fakes/state_save_loop.cpp")
bc_warnings(state_save_loop)
target_link_libraries(state_save_loop PRIVATE brindlecast_core_engine)
target_include_directories(state_save_loop PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
add_dependencies(core_engine_tests state_save_loop)
target_compile_definitions(core_engine_tests PRIVATE "BC_STATE_SAVE_LOOP=\"$<TARGET_FILE:state_save_loop>\"")
