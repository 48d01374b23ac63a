# The capacity check queue and the usage probes that feed it. The readiness
# refresh asks for a usage probe and a check republishes the engine rows, so
# this library and corvane_agents_engine_rows link each other.
corvane_library(corvane_agents_capacity_checks
  SOURCES mod/capacity_queue.cpp mod/capacity_body.cpp mod/usage_probes.cpp
  DEPS corvane_agents_engine_rows corvane_agents_limits corvane_agents_mod corvane_agents_capacity corvane_agents_usage corvane_agents_usage_probe
       corvane_agents_engines corvane_agents_gate corvane_agents_options corvane_agents_profiles corvane_agents_process
       corvane_framework corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
