corvane_test(agents_session_commands_test
  SOURCES session_commands_test.cpp
  DEPS corvane_agents_session_commands corvane_agents_session_start corvane_support_recording_sink corvane_support_acp
       corvane_support_core corvane_support_display
  TIMEOUT 300)
