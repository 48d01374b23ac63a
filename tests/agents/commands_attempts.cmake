corvane_test(agents_commands_attempts_test
  SOURCES admitted_start_test.cpp start_inner_test.cpp
  DEPS corvane_agents_commands_attempts corvane_support_core)
corvane_test(agents_start_attempt_test
  SOURCES start_attempt_test.cpp
  DEPS corvane_agents_commands_attempts corvane_agents_mod corvane_auth corvane_support_core corvane_support_display
       corvane_support_fake_platform
  TIMEOUT 300)
corvane_test(agents_admitted_run_test
  SOURCES admitted_start_run_test.cpp
  DEPS corvane_agents_commands_attempts corvane_agents_commands_spawn corvane_agents_mod corvane_agents_periodic
       corvane_support_core
       corvane_support_fake_platform corvane_support_acp corvane_support_display PkgConfig::GLIB
  TIMEOUT 600)
corvane_test(agents_unreadable_queue_start_test
  SOURCES unreadable_queue_start_test.cpp
  DEPS corvane_agents_commands_attempts corvane_agents_commands_spawn corvane_agents_mod corvane_support_core
       corvane_support_fake_platform corvane_support_display
  TIMEOUT 300)
