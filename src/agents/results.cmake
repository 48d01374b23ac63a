# Result shares: a chat invocation's session tells its chat of its commits
# or staged changes.
corvane_library(corvane_agents_results SOURCES results.cpp
  DEPS corvane_agents_session_commands corvane_agents_engines corvane_agents_mod corvane_auth corvane_machine_state
       corvane_net corvane_json corvane_framework corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
