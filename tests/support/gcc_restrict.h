// GCC 12 at -O3 reports -Wrestrict for some `literal + std::string` expressions that cannot
// overlap (a known false positive of its string inlining). Tests wrap such a statement in
// WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN / _END; other compilers see nothing.
#ifndef ZWB_TESTS_SUPPORT_GCC_RESTRICT_H_
#define ZWB_TESTS_SUPPORT_GCC_RESTRICT_H_

#if defined(__GNUC__) && !defined(__clang__)
#define WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define WEBSQL_RESTRICT_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define WEBSQL_RESTRICT_FALSE_POSITIVE_BEGIN
#define WEBSQL_RESTRICT_FALSE_POSITIVE_END
#endif

#endif  // ZWB_TESTS_SUPPORT_GCC_RESTRICT_H_
