corvane_test(agents_commands_entry_test
  SOURCES start_entry_test.cpp
  DEPS corvane_agents_commands_entry corvane_support_core corvane_support_display)
corvane_test(agents_commands_entry_pipeline_test
  SOURCES start_entry_pipeline_test.cpp
  DEPS corvane_agents_commands_entry corvane_support_acp corvane_support_fake_platform corvane_support_core
       corvane_support_display PkgConfig::GLIB
  TIMEOUT 300)
