# An online client's login round trip beside a bare HTTPS POST to the same loopback server (the
# tests' Python stand-in, so the tests' helpers are linked: built only where they are).
if(TARGET zelto_test_support)
  zelto_bench(auth_login_bench SOURCES auth_login_bench.cc DEPS zelto_auth zelto_test_support)
endif()
