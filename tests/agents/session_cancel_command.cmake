corvane_test(agents_session_cancel_command_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_cancel_command_test.cpp ${CMAKE_CURRENT_LIST_DIR}/lane_receipts_seam.cpp
  DEPS corvane_agents_session_commands corvane_agents_commands_spawn corvane_agents_commands_sink corvane_agents_session_start
       corvane_agents_periodic corvane_support_acp corvane_support_fake_platform corvane_support_display
       corvane_support_core corvane_support_log_capture
  TIMEOUT 300)
