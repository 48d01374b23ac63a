# The MCP broker: its registry of handles and grants.
corvane_library(corvane_agents_broker SOURCES broker/registry.cpp broker/grant_url.cpp
  DEPS corvane_auth corvane_net corvane_rt Boost::url)
# What the rest of the program calls of the broker through the application:
# the socket and its connections, the relay and the grant request it renews
# with, and the revocations.
corvane_library(corvane_agents_broker_app
  SOURCES broker/grants.cpp broker/entries.cpp broker/release.cpp broker/grant_request.cpp broker/relay.cpp broker/socket.cpp
  DEPS corvane_agents_broker corvane_agents_local_secrets corvane_agents_engine_step corvane_agents_mod corvane_agents_desktop_api corvane_agents_commands_grant
       corvane_agents_descriptors corvane_agents_session_object corvane_auth corvane_machine corvane_json corvane_log
       corvane_rt corvane_framework fmt::fmt nlohmann_json::nlohmann_json)
target_link_libraries(corvane_agents_broker_app PRIVATE PkgConfig::GLIB)
