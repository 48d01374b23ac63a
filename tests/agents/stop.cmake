corvane_test(agents_stop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stop_test.cpp
  DEPS corvane_agents_stop corvane_agents_entry corvane_shutdown corvane_auth corvane_support_core corvane_support_display
       corvane_support_acp corvane_support_log_capture corvane_support_recording_sink
  TIMEOUT 300)
