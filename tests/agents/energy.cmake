corvane_test(agents_energy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/energy_test.cpp
  DEPS corvane_agents_energy corvane_agents_supervisor corvane_machine_beat corvane_realtime corvane_support_fake_platform corvane_support_core corvane_support_display
       corvane_support_log_capture corvane_support_recording_sink
  TIMEOUT 120)
