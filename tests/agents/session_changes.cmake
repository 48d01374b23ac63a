corvane_test(agents_session_close_folder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_close_folder_test.cpp
  DEPS corvane_agents_session_changes corvane_agents_session_start corvane_support_recording_sink corvane_support_acp
       corvane_support_fake_platform corvane_support_display corvane_support_core corvane_support_log_capture
  TIMEOUT 300)
corvane_test(agents_session_arrange_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_arrange_test.cpp
  DEPS corvane_agents_session_changes corvane_agents_session_start corvane_support_recording_sink corvane_support_acp
       corvane_support_fake_platform corvane_support_display corvane_support_core
  TIMEOUT 300)
corvane_test(agents_session_reports_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_reports_test.cpp
  DEPS corvane_agents_session_changes corvane_agents_invocations corvane_support_fake_platform corvane_support_display
       corvane_support_core corvane_support_log_capture
  TIMEOUT 120)
