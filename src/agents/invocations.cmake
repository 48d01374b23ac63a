# The person's answers to the platform's invocation requests.
corvane_library(corvane_agents_invocations SOURCES invocations/invocations.cpp
  DEPS corvane_agents_commands_launch corvane_agents_engines corvane_auth corvane_machine_state corvane_net corvane_json corvane_framework
       nlohmann_json::nlohmann_json fmt::fmt)
