corvane_test(agents_periodic_test
  SOURCES wake_test.cpp periodic_test.cpp auto_archive_test.cpp
  DEPS corvane_agents_periodic corvane_agents_mod corvane_support_core corvane_support_display
       corvane_support_log_capture corvane_support_fake_platform corvane_support_recording_sink
  TIMEOUT 300)
