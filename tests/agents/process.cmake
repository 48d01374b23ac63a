add_executable(agents_fatal_probe ${CMAKE_CURRENT_LIST_DIR}/fatal_probe.cpp)
target_link_libraries(agents_fatal_probe PRIVATE corvane_options corvane_agents_process)

corvane_test(agents_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp ${CMAKE_CURRENT_LIST_DIR}/redact_test.cpp
  DEPS corvane_agents_process corvane_agents_redact corvane_rt corvane_support_child corvane_support_core)
target_compile_definitions(agents_process_test PRIVATE CORVANE_FATAL_PROBE="$<TARGET_FILE:agents_fatal_probe>")
add_dependencies(agents_process_test agents_fatal_probe)
