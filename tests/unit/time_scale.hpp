#pragma once
// A sanitizer build runs the program several times slower, and far slower on a
// loaded machine: under the thread sanitizer a new thread has been seen to wait
// five seconds before it ran. Tests write their times for a plain build; in a
// sanitizer build those times stretch by kTimeScale: the limits of waits for
// what must happen, the periods and delays a test sets, and the slack of a
// bound it checks alike, so that what a test tells apart stays apart. A time
// that the program itself fixes (and a test cannot stretch) keeps its value;
// only the slack around it grows.
#include <chrono>

namespace tavrine::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kTimeScale = 4;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeScale = 2;
#else
inline constexpr int kTimeScale = 1;
#endif

// `d` of a plain build, in this build's time.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
  return d * kTimeScale;
}

}  // namespace tavrine::testing
