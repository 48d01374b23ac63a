# The session refresh exchange of context refresh.
corvane_library(corvane_agents_context_refresh_api SOURCES context_refresh_api.cpp
  DEPS corvane_agents_inbox_send corvane_agents_refresh_store corvane_auth corvane_machine corvane_framework
       corvane_json nlohmann_json::nlohmann_json)
