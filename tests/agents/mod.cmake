corvane_test(agents_mod_test
  SOURCES init_test.cpp records_test.cpp stand_ins_test.cpp
  DEPS corvane_agents_mod corvane_support_core corvane_support_display corvane_support_log_capture
       corvane_support_recording_sink)

corvane_asset_bundle(agents_test_pages ROOT ${CMAKE_CURRENT_SOURCE_DIR}/pages PREFIX /corvane/agents-test)
corvane_test(agents_session_list_test
  SOURCES session_list_test.cpp
  DEPS corvane_agents_mod corvane_support_core corvane_support_display corvane_support_log_capture agents_test_pages
       corvane_support_recording_sink
  TIMEOUT 300)
corvane_test(agents_context_refresh_test
  SOURCES context_refresh_test.cpp
  DEPS corvane_agents_mod corvane_agents_context_refresh_engine corvane_support_core corvane_support_display
       corvane_support_fake_platform corvane_support_recording_sink)
