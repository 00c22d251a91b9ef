# The update and session fixtures compiled with the benchmark's definition (see sync_update.cmake).
set(_sync_session_support ${PROJECT_SOURCE_DIR}/src/sync_docs/update/update_test_support.cc
                          ${PROJECT_SOURCE_DIR}/src/sync_docs/session/session_test_support.cc)
set_source_files_properties(${_sync_session_support} PROPERTIES COMPILE_DEFINITIONS ZELTO_UPDATE_SUPPORT_BENCH=1)
zelto_bench(sync_session_bench SOURCES sync_session_bench.cc ${_sync_session_support} DEPS zelto_sync_docs)
