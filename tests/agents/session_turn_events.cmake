corvane_test(agents_session_turn_events_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_attribution_test.cpp ${CMAKE_CURRENT_LIST_DIR}/session_pump_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_permissions_test.cpp
  DEPS corvane_agents_session_lifecycle corvane_agents_google_boundary corvane_support_acp
       corvane_support_recording_sink corvane_support_core)
