# Convergence of a line of three, a star of four and a ring of five instances after random writes;
# the instances are the tests' mesh wiring.
if(TARGET zelto_core_test_support)
  zelto_bench(mesh_convergence_bench SOURCES mesh_convergence_bench.cc DEPS zelto_core_test_support)
endif()
