# Engine tool provisioning: vetting, tool installs and updates, versions,
# the private Node.js runtime and skills packs.
corvane_test(agents_provisioning_test
  SOURCES quarantine_test.cpp upgrade_test.cpp versions_test.cpp node_runtime_test.cpp skills_test.cpp
  DEPS corvane_agents_quarantine corvane_agents_upgrade corvane_agents_versions corvane_agents_node_runtime corvane_agents_skills corvane_support_fake_platform corvane_support_git corvane_machine_state corvane_rt corvane_support_core corvane_support_display corvane_support_recording_sink
  TIMEOUT 300)
