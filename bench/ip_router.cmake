zelto_bench(ip_router_bench SOURCES ip_router_bench.cc DEPS zelto_ip_router)
