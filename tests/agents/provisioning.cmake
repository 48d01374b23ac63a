# Engine tool provisioning: vetting, tool installs and updates, versions,
# the private Node.js runtime and skills packs.
corvane_test(agents_provisioning_test
  SOURCES quarantine_test.cpp
  DEPS corvane_agents_quarantine corvane_rt corvane_support_core
  TIMEOUT 300)
