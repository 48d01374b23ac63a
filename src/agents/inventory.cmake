# The heartbeat's session inventory: the registry of sessions not yet live
# and the composition of the rows, then the collection over the agents state
# and the answers to the platform's report requests.
corvane_library(corvane_agents_inventory SOURCES inventory.cpp
  DEPS corvane_agents_session corvane_agents_refresh_store corvane_rt nlohmann_json::nlohmann_json)
corvane_library(corvane_agents_inventory_collect SOURCES inventory_collect.cpp
  DEPS corvane_agents_inventory corvane_agents_mod corvane_agents_session_object corvane_agents_context_refresh
       corvane_agents_report corvane_auth corvane_framework corvane_rt corvane_log)
