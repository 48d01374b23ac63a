# Resource protection: the model and the scope registry, the settings, the
# pure rules (limits, governor, recovery), the Linux platform that is the
# process-wide enforcer, and the runner with its bridge to the pages and the
# heartbeat.
corvane_library(corvane_agents_resources_model SOURCES resources/mod.cpp
  DEPS corvane_agents_resources_settings)
corvane_library(corvane_agents_resources_settings SOURCES resources/settings.cpp
  DEPS corvane_headless corvane_durable corvane_json corvane_log nlohmann_json::nlohmann_json fmt::fmt)
corvane_library(corvane_agents_resources_rules
  SOURCES resources/limits.cpp resources/governor.cpp resources/recovery_rules.cpp
  DEPS corvane_agents_resources_model corvane_agents_resources_settings corvane_durable corvane_json corvane_log
       nlohmann_json::nlohmann_json fmt::fmt)
# The Linux platform: readers, the user manager, the pool slice and the
# session scopes, sampling and the outside check.
corvane_library(corvane_agents_resources_enforcer
  SOURCES resources/linux.cpp resources/linux_bus.cpp resources/linux_platform.cpp resources/linux_pool.cpp
          resources/linux_sample.cpp resources/linux_outside.cpp
  DEPS corvane_agents_resources_rules corvane_agents_resources_model corvane_agents_resources_settings
       corvane_agents_process corvane_rt corvane_log fmt::fmt)
target_link_libraries(corvane_agents_resources_enforcer PRIVATE PkgConfig::GLIB)
# The report, the runner (state, round, host, services, start-up, detail)
# and the bridge.
corvane_library(corvane_agents_resources_runner
  SOURCES resources/report.cpp resources/runner_state.cpp resources/runner_round.cpp resources/runner_host.cpp
          resources/runner_services.cpp resources/runner_start.cpp resources/bridge.cpp
  DEPS corvane_agents_resources_enforcer corvane_agents_resources_rules corvane_agents_resources_key corvane_agents_mod corvane_agents_supervisor corvane_agents_session_object corvane_agents_journal
       corvane_agents_commands_entry corvane_machine_state corvane_watchdog corvane_headless corvane_framework
       corvane_rt corvane_log nlohmann_json::nlohmann_json fmt::fmt)
# The resource key of a session, for the launch's start checks.
corvane_library(corvane_agents_resources_key SOURCES resources/runner_key.cpp
  DEPS corvane_agents_session corvane_agents_journal fmt::fmt)
