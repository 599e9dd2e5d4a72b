// GCC instruments with -fsanitize-coverage=trace-pc,trace-cmp, which
// libFuzzer no longer reads: its own trace-pc hook only aborts. This hook
// counts each block into libFuzzer's inline 8-bit counters instead, keyed by
// a hash of the block's address. Programs without libFuzzer (the tests of a
// sanitizer build) link the same hooks and nobody reads the counters.
#include <cstddef>
#include <cstdint>

#define ONDREL_UNINSTRUMENTED __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined")))

namespace {

constexpr unsigned kCounterBits = 18;
alignas(64) uint8_t counters[size_t{1} << kCounterBits];

}  // namespace

extern "C" {

void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop) __attribute__((weak));

ONDREL_UNINSTRUMENTED void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  counters[(pc * 0x9E3779B97F4A7C15ull) >> (64 - kCounterBits)]++;
}

// GCC's float compares have no libFuzzer counterpart.
ONDREL_UNINSTRUMENTED void __sanitizer_cov_trace_cmpf(float, float) {}
ONDREL_UNINSTRUMENTED void __sanitizer_cov_trace_cmpd(double, double) {}

// libFuzzer defines these to learn compared values; elsewhere they do nothing.
__attribute__((weak)) ONDREL_UNINSTRUMENTED void __sanitizer_cov_trace_cmp1(uint8_t, uint8_t) {}
__attribute__((weak)) ONDREL_UNINSTRUMENTED void __sanitizer_cov_trace_cmp2(uint16_t, uint16_t) {}
__attribute__((weak)) ONDREL_UNINSTRUMENTED void __sanitizer_cov_trace_cmp4(uint32_t, uint32_t) {}
__attribute__((weak)) ONDREL_UNINSTRUMENTED void __sanitizer_cov_trace_cmp8(uint64_t, uint64_t) {}
__attribute__((weak)) ONDREL_UNINSTRUMENTED void __sanitizer_cov_trace_const_cmp1(uint8_t, uint8_t) {}
__attribute__((weak)) ONDREL_UNINSTRUMENTED void __sanitizer_cov_trace_const_cmp2(uint16_t, uint16_t) {}
__attribute__((weak)) ONDREL_UNINSTRUMENTED void __sanitizer_cov_trace_const_cmp4(uint32_t, uint32_t) {}
__attribute__((weak)) ONDREL_UNINSTRUMENTED void __sanitizer_cov_trace_const_cmp8(uint64_t, uint64_t) {}
__attribute__((weak)) ONDREL_UNINSTRUMENTED void __sanitizer_cov_trace_switch(uint64_t, uint64_t*) {}

}  // extern "C"

namespace {

struct counterRegistration {
  ONDREL_UNINSTRUMENTED counterRegistration() {
    if (__sanitizer_cov_8bit_counters_init != nullptr) {
      __sanitizer_cov_8bit_counters_init(counters, counters + sizeof(counters));
    }
  }
};
const counterRegistration registration;

}  // namespace
