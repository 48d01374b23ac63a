# The start request and its attachment, read from a page's JSON.
corvane_library(corvane_agents_start_request SOURCES commands/start_request.cpp
  DEPS corvane_agents_session corvane_json nlohmann_json::nlohmann_json fmt::fmt)
# The start seed, the start checks and the neighbours they use.
corvane_library(corvane_agents_start_checks SOURCES commands/start_checks.cpp commands/start_neighbours.cpp
  DEPS corvane_agents_start_request corvane_agents_resources_key corvane_agents_mod corvane_agents_session_lifecycle corvane_agents_context_refresh
       corvane_agents_model_selection corvane_agents_permission_preference corvane_agents_profiles corvane_agents_engines corvane_agents_journal
       corvane_auth corvane_json nlohmann_json::nlohmann_json fmt::fmt OpenSSL::Crypto)
