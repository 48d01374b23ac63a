corvane_library(corvane_agents_profiles
  SOURCES profiles/file.cpp profiles/accounts.cpp profiles/bindings.cpp profiles/convert.cpp profiles/support.cpp
          profiles/views.cpp
  DEPS corvane_rt corvane_durable corvane_json corvane_agents_descriptors nlohmann_json::nlohmann_json fmt::fmt)
