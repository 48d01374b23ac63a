corvane_test(agents_capacity_ledger_test
  SOURCES capacity_ledger_test.cpp
  DEPS corvane_agents_capacity corvane_agents_engines corvane_durable corvane_rt corvane_support_core
       nlohmann_json::nlohmann_json fmt::fmt)
