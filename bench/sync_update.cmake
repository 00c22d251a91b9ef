# The update fixtures compiled with the benchmark's definition, so that they need no GoogleTest and a
# failed step ends the run.
set(_sync_update_support ${PROJECT_SOURCE_DIR}/src/sync_docs/update/update_test_support.cc)
set_source_files_properties(${_sync_update_support} PROPERTIES COMPILE_DEFINITIONS ZELTO_UPDATE_SUPPORT_BENCH=1)
zelto_bench(sync_update_bench SOURCES sync_update_bench.cc ${_sync_update_support} DEPS zelto_sync_docs)
