# The permission preference of an agent and its mapping onto each engine.
corvane_library(corvane_agents_permission_preference SOURCES permission_preference.cpp
  DEPS corvane_agents_descriptors nlohmann_json::nlohmann_json fmt::fmt)
