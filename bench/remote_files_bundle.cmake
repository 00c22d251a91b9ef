# A diagnostic bundle's export beside the tar tool archiving the same files; it links the tests'
# helpers, so it is built only where they are.
if(TARGET zelto_test_support)
  zelto_bench(remote_files_bundle_bench SOURCES remote_files_bundle_bench.cc DEPS zelto_peer zelto_test_support)
endif()
