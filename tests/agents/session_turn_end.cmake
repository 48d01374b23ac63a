corvane_test(agents_session_turn_end_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_turn_end_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_replies_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/gitwatch_test.cpp
  DEPS corvane_agents_session_object corvane_support_recording_sink corvane_support_acp corvane_support_core
       corvane_support_git corvane_support_log_capture)
