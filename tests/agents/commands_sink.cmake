corvane_test(agents_commands_sink_test
  SOURCES commands_sink_test.cpp commands_sink_custody_test.cpp
  DEPS corvane_agents_commands_sink corvane_agents_session_start corvane_support_acp corvane_support_git
       corvane_support_display corvane_support_core corvane_support_log_capture corvane_support_child
  TIMEOUT 300)
target_compile_definitions(agents_commands_sink_test PRIVATE CORVANE_MARKED_SERVER="$<TARGET_FILE:marked_server>")
add_dependencies(agents_commands_sink_test marked_server)

corvane_asset_bundle(agents_sink_test_pages ROOT ${CMAKE_CURRENT_SOURCE_DIR}/sink_pages PREFIX /corvane/agents-sink-test)
corvane_test(agents_commands_sink_page_test
  SOURCES commands_sink_page_test.cpp
  DEPS corvane_agents_commands_sink corvane_agents_session_start corvane_support_acp corvane_support_git
       corvane_support_display corvane_support_core corvane_support_log_capture agents_sink_test_pages
  TIMEOUT 300)
