corvane_library(corvane_agents_refresh_store
  SOURCES refresh_store.cpp refresh_store_edits.cpp refresh_store_file.cpp refresh_store_inputs.cpp
  DEPS corvane_agents_session corvane_agents_outbox corvane_agents corvane_durable corvane_json corvane_log
       nlohmann_json::nlohmann_json fmt::fmt OpenSSL::Crypto)
