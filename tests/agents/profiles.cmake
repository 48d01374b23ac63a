corvane_test(agents_profiles_test
  SOURCES profiles_test.cpp profile_accounts_test.cpp profile_bindings_test.cpp profile_views_test.cpp
  DEPS corvane_agents_profiles corvane_agents_engines corvane_support_core fmt::fmt)
