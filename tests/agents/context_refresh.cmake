corvane_test(agents_context_refresh_test
  SOURCES context_refresh_test.cpp
  DEPS corvane_agents_mod corvane_agents_context_refresh_engine corvane_support_core corvane_support_display
       corvane_support_fake_platform corvane_support_recording_sink)
corvane_test(agents_context_refresh_run_test
  SOURCES context_refresh_run_test.cpp
  DEPS corvane_agents_context_refresh_engine corvane_agents_commands_waits corvane_agents_commands_attempts
       corvane_agents_commands_spawn corvane_agents_mod corvane_support_core corvane_support_fake_platform
       corvane_support_acp corvane_support_display PkgConfig::GLIB
  TIMEOUT 600)
corvane_test(agents_refresh_ready_test
  SOURCES refresh_ready_test.cpp
  DEPS corvane_agents_context_refresh_engine corvane_agents_commands_attempts corvane_agents_commands_spawn
       corvane_agents_mod corvane_support_core corvane_support_fake_platform corvane_support_acp
       corvane_support_display PkgConfig::GLIB
  TIMEOUT 600)
