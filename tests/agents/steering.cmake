corvane_test(agents_steering_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/steering_test.cpp ${CMAKE_CURRENT_LIST_DIR}/steering_poll_test.cpp
  DEPS corvane_agents_steering corvane_agents_desktop_api corvane_agents_session_object corvane_agents_mod
       corvane_machine_state corvane_support_recording_sink corvane_support_acp corvane_support_fake_platform corvane_support_display
       corvane_support_core corvane_support_log_capture
  TIMEOUT 300)
