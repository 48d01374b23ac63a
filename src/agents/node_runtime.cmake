# The private Node.js runtime for adapter installs, and the Google helper's
# archive-listing check it shares.
corvane_library(corvane_agents_node_runtime SOURCES node_runtime.cpp google/listing.cpp
  DEPS corvane_net corvane_ua corvane_rt corvane_log fmt::fmt OpenSSL::Crypto)
