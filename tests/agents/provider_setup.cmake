corvane_test(agents_provider_setup_test
  SOURCES provider_setup_test.cpp
  DEPS corvane_agents_provider_setup corvane_agents_mod corvane_support_core corvane_support_display
       corvane_support_fake_platform)
