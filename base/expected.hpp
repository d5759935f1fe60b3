// <expected> for every header of ours, on every toolchain we support.
//
// GCC 12's library defines std::expected only when __cpp_concepts is at
// least 202002; clang 16 implements what the header needs but reports
// 201907, so with that library it sees an empty header. For exactly that
// pairing (clang before 17, libstdc++ before 13) the value is raised around
// the include and restored after it, so that a consumer needs no flag of its
// own. Every other toolchain, GCC among them, includes <expected> untouched.
#pragma once

#include <version>  // _GLIBCXX_RELEASE, without <expected>'s body

#if defined(__clang__) && __clang_major__ < 17 && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13 && \
    __cpp_concepts < 202002L
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wmacro-redefined"
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#pragma clang diagnostic ignored "-Wreserved-macro-identifier"
// An <expected> included earlier under the low value has set its guard and
// declared nothing; taking the guard back lets the include below read it.
#if defined(_GLIBCXX_EXPECTED) && !defined(__cpp_lib_expected)
#undef _GLIBCXX_EXPECTED
#endif
#pragma push_macro("__cpp_concepts")
#undef __cpp_concepts
#define __cpp_concepts 202002L  // NOLINT(bugprone-reserved-identifier): the value the header tests
#include <expected>
#pragma pop_macro("__cpp_concepts")
#pragma clang diagnostic pop
#else
#include <expected>
#endif
