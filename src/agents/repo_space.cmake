# The working-copy usage and clean orders of one repository.
corvane_library(corvane_agents_repo_space SOURCES repo_space.cpp
  DEPS corvane_agents_reclaim corvane_agents_housekeeping_steps corvane_agents_mod corvane_agents_orders_work corvane_headless_clone
       corvane_agents_disk corvane_auth corvane_framework corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
