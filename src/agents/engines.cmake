# The engine catalogue: descriptors, readiness rows, launch commands,
# adapters, account folders, fix texts and sign-in status readers, probe
# commands, account probes and adapter installs; and the account identity
# checks beside it.
# The descriptor table alone: start-up's shell environment reads it.
corvane_library(corvane_agents_descriptors SOURCES engines/descriptors.cpp)
target_link_libraries(corvane_agents_entry PUBLIC corvane_agents_descriptors)

corvane_library(corvane_agents_engines
  SOURCES engines/option_readers.cpp engines/vetting.cpp engines/readiness.cpp
          engines/adapters.cpp engines/accounts.cpp engines/launch.cpp engines/fix.cpp engines/status.cpp
          engines/support_text.cpp engines/toml_ascii.cpp identity.cpp
          engines/probe.cpp engines/account_probe.cpp engines/install.cpp claude_token.cpp
          engines/wire.cpp engines/wire_probes.cpp
  DEPS corvane_agents_descriptors corvane_agents_profiles corvane_agents_entry corvane_updater corvane_json corvane_log
       corvane_agents_claude_wrapper corvane_agents_acp corvane_agents_process corvane_agents_redact corvane_agents_node_runtime corvane_headless
       corvane_rt corvane_durable corvane_web corvane_sys corvane_agents_local_secrets nlohmann_json::nlohmann_json fmt::fmt
       OpenSSL::Crypto)
target_link_libraries(corvane_agents_engines PRIVATE PkgConfig::GLIB)
