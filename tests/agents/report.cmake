corvane_test(agents_report_test
  SOURCES report_test.cpp
  DEPS corvane_agents_report corvane_agents_inventory_collect corvane_agents_mod corvane_support_core
       corvane_support_display corvane_support_log_capture corvane_support_fake_platform corvane_support_recording_sink
       fmt::fmt
  TIMEOUT 300)
