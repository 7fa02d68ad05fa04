// False positives of GCC 12 at -O3 in tests, silenced around the statement (or test) they are
// reported at; other compilers see nothing.
//   -Wrestrict: some `literal + std::string` expressions, which cannot overlap.
//   -Wmaybe-uninitialized: std::string members of a table of cases built by aggregate
//   initialisation, reported at the end of the test.
#ifndef ZWB_TESTS_SUPPORT_GCC_WARNINGS_H_
#define ZWB_TESTS_SUPPORT_GCC_WARNINGS_H_

#if defined(__GNUC__) && !defined(__clang__)
#define WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define WEBSQL_RESTRICT_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#define WEBSQL_UNINITIALIZED_FALSE_POSITIVE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#define WEBSQL_UNINITIALIZED_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN
#define WEBSQL_RESTRICT_FALSE_POSITIVE_END
#define WEBSQL_UNINITIALIZED_FALSE_POSITIVE_BEGIN
#define WEBSQL_UNINITIALIZED_FALSE_POSITIVE_END
#endif

#endif  // ZWB_TESTS_SUPPORT_GCC_WARNINGS_H_
