# The peer's HTTP server answering /healthz over HTTP/2 beside HTTP/1.1, in the same run, with
# h2load as the load generator.
zelto_bench(http_server_bench SOURCES http_server_bench.cc
  DEPS zelto_transport_websocket zelto_auth zelto_configuration)
