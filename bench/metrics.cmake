zelto_bench(metrics_bench SOURCES metrics_bench.cc DEPS zelto_metrics)
