# An account's limit windows and the rules read from them, and the usage
# read's records.
corvane_library(corvane_agents_usage SOURCES usage.cpp usage_time.cpp usage_read.cpp
  DEPS corvane_agents_engines corvane_agents_process corvane_json corvane_rt nlohmann_json::nlohmann_json fmt::fmt)
target_link_libraries(corvane_agents_usage PRIVATE PkgConfig::GLIB)
