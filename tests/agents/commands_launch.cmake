corvane_test(agents_commands_launch_test
  SOURCES start_accounts_test.cpp accepted_start_test.cpp owned_launch_test.cpp launch_authority_test.cpp
          continuation_start_test.cpp
  DEPS corvane_agents_commands_launch corvane_support_core corvane_support_log_capture corvane_support_fake_platform)
