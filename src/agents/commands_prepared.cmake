# The prepared start's account and engine checks and its capacity account
# choice.
corvane_library(corvane_agents_commands_prepared
  SOURCES commands/account_choice.cpp commands/account_choice_pass.cpp commands/prepared_start.cpp
          commands/prepared_account.cpp commands/account_choice_run.cpp
  DEPS corvane_agents_commands_launch corvane_agents_start_checks corvane_agents_mod corvane_agents_options corvane_agents_journal corvane_auth corvane_agents_model_selection corvane_agents_usage
       corvane_agents_engines corvane_agents_profiles)
