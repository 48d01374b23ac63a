corvane_test(agents_session_turn_road_test
  SOURCES session_queue_test.cpp session_dispatch_test.cpp
  DEPS corvane_agents_session_object corvane_support_recording_sink corvane_support_acp corvane_support_core
       corvane_support_log_capture)
