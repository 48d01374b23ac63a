# The deep-work policy: reading and choosing it for a session start, and
# what each engine is started with under it.
corvane_library(corvane_agents_workload
  SOURCES workload/policy.cpp workload/delegation.cpp
  DEPS corvane_rt corvane_agents_engines corvane_agents_session_echo corvane_updater corvane_durable corvane_json corvane_web
       nlohmann_json::nlohmann_json fmt::fmt)
