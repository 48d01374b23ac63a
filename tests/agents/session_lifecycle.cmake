corvane_test(agents_session_lifecycle_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_open_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_close_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_failure_test.cpp
  DEPS corvane_agents_session_lifecycle corvane_support_acp corvane_support_recording_sink corvane_support_log_capture)
