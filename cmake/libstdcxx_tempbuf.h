// Read before every C++ compile under clang (cmake/Zelto.cmake). libstdc++ 12's stable sorts and
// merges take their buffer from std::get_temporary_buffer, which C++17 deprecated, and clang reports that
// use inside the library at every stable sort of ours; the library silences it itself from 13 on.
// Parsing the library's buffer header first, here, keeps the silence to its lines: a deprecated
// name used anywhere else still warns.
#if defined(__cplusplus) && defined(__clang__) && __has_include(<bits/stl_tempbuf.h>)
#include <version>
#if defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma GCC diagnostic pop
#endif
#endif
