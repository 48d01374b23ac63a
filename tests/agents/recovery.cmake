corvane_test(agents_recovery_test
  SOURCES recovery_test.cpp
  DEPS corvane_agents_recovery corvane_support_core corvane_support_fake_platform corvane_support_display corvane_support_log_capture corvane_support_recording_sink
  TIMEOUT 120)
corvane_test(agents_recovery_handover_test
  SOURCES recovery_handover_test.cpp
  DEPS corvane_agents_recovery corvane_agents_context_refresh_engine corvane_agents_commands_waits
       corvane_agents_commands_attempts corvane_agents_commands_spawn corvane_agents_mod corvane_support_core
       corvane_support_fake_platform corvane_support_acp corvane_support_display PkgConfig::GLIB
  TIMEOUT 600)
corvane_test(agents_recovery_quit_test
  SOURCES recovery_quit_test.cpp
  DEPS corvane_agents_stop corvane_agents_entry corvane_agents_mod corvane_agents_recovery corvane_shutdown corvane_auth corvane_support_core
       corvane_support_fake_platform corvane_support_display
  TIMEOUT 300)
