corvane_test(agents_commands_accounts_test
  SOURCES owned_reads_test.cpp bindings_test.cpp folders_test.cpp engine_commands_test.cpp account_commands_test.cpp
          headless_actions_test.cpp
  DEPS corvane_agents_commands_accounts corvane_agents_supervisor corvane_support_core corvane_support_display corvane_support_fake_platform
       corvane_support_git
  TIMEOUT 300)
target_link_libraries(agents_commands_accounts_test PRIVATE PkgConfig::GTK)
