# Against a real Secret Service on a private bus.
corvane_test(agents_claude_token_test SOURCES claude_token_test.cpp
  DEPS corvane_agents_login corvane_agents_engines corvane_sys corvane_support_keyring corvane_support_core)
