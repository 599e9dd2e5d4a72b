# Coverage for libFuzzer in a GCC sanitizer build (scripts/sanitize): every
# program is instrumented, so every program links the hooks that catch the
# instrumentation calls. Fuzz targets take the hooks as their own object so
# they win over libFuzzer's trace-pc stub.
set(ONDREL_COVERAGE_HOOKS ${CMAKE_CURRENT_LIST_DIR}/coverage_hooks.cpp)
add_library(ondrel_coverage_hooks STATIC ${ONDREL_COVERAGE_HOOKS})
add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
link_libraries(ondrel_coverage_hooks)
