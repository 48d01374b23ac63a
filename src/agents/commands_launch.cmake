# The launch pipeline's account helpers, checks, owned launch settings,
# accepted-start records and continuation starts.
corvane_library(corvane_agents_commands_launch
  SOURCES commands/start_accounts.cpp commands/accepted_start.cpp
  DEPS corvane_agents_mod corvane_agents_model_selection corvane_agents_usage corvane_agents_profiles
       corvane_agents_engines corvane_agents_journal corvane_agents_repos corvane_log nlohmann_json::nlohmann_json)
