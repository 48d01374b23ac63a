# The capacity ledger, its checks' reservations and its cache file.
corvane_library(corvane_agents_capacity SOURCES capacity.cpp
  DEPS corvane_agents_usage corvane_agents_engines corvane_durable corvane_json corvane_rt nlohmann_json::nlohmann_json fmt::fmt)
target_link_libraries(corvane_agents_capacity PRIVATE PkgConfig::GLIB)
