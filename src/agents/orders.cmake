# Machine orders: the records, the ledger and the reading of kinds, which
# machine presence and the managed-change gate link; and the readers of the
# Google owners' arguments, kept in their modules.
corvane_library(corvane_agents_google_readers
  SOURCES google/names.cpp watch/ids.cpp brief/ask.cpp
  DEPS corvane_web nlohmann_json::nlohmann_json)
corvane_library(corvane_agents_orders
  SOURCES orders/records.cpp orders/kinds.cpp
  DEPS corvane_agents_google_readers corvane_durable corvane_json corvane_log corvane_web nlohmann_json::nlohmann_json fmt::fmt)
# The worker, the frame and the kinds' routines; setup hands it the beat.
# The owner table's "repo_clone" is the repository copies' (a cycle).
corvane_library(corvane_agents_orders_work
  SOURCES orders/owners.cpp orders/checks.cpp orders/frame.cpp orders/worker.cpp
  DEPS corvane_agents_orders corvane_agents_commands_accounts corvane_agents_login corvane_agents_mod
       corvane_agents_engines corvane_agents_repos corvane_agents_profiles corvane_update corvane_notify
       corvane_headless corvane_headless_managed corvane_headless_clone corvane_agents_repo_space corvane_agents_upgrade corvane_machine_state corvane_auth corvane_durable corvane_net
       corvane_framework corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
