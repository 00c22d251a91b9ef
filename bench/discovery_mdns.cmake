# DNS-SD discovery against an avahi-daemon of its own in a network namespace it makes: from a remote
# registration to the loop's peer_appeared beside avahi-browse resolving the same registration, and
# the loop's CPU while 100 services are on the link.
if(TARGET zelto_test_support)
  zelto_bench(discovery_mdns_bench SOURCES discovery_mdns_bench.cc DEPS zelto_discovery_mdns zelto_test_support
              zelto_configuration zelto_runtime zelto_utils)
endif()
