# Warnings are errors in our own code; third-party code gets no warning flags.
set(QIX_WARN -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(QIX_FUZZ)
  # The fuzz build uses clang, whose warning set differs (system macros included): warn only.
  set(QIX_WARN -Wall -Wextra -Wno-missing-field-initializers)
endif()

if(QIX_SANITIZE OR QIX_FUZZ)
  set(_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()
if(QIX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link
    -fsanitize-coverage-ignorelist=${CMAKE_SOURCE_DIR}/client/fuzz/coverage-ignore.txt)
endif()
if(QIX_TSAN)
  if(QIX_SANITIZE OR QIX_FUZZ)
    message(FATAL_ERROR "QIX_TSAN cannot be combined with QIX_SANITIZE or QIX_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# lld links the many test programs much faster than the default linker; it is used where the
# compiler can use it.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QIX_HAVE_LLD)
if(QIX_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# qix_target_flags(target): our warning set on a target of our own.
function(qix_target_flags target)
  target_compile_options(${target} PRIVATE ${QIX_WARN})
endfunction()

# Test, benchmark and testbed code leans on the standard containers, where g++ 12's flow
# analysis reports false bounds, overread and overlap faults inside the library's own inlined
# code (vector::insert of a non-empty range into a vector, for one).
# In the sanitizer builds test, benchmark and testbed code is compiled without optimisation (the
# library keeps its own): it compiles in less than half the time, and the sanitizers see more, not
# less. The plain build compiles benchmarks and the testbed as configured.
function(qix_test_flags target)
  target_compile_options(${target} PRIVATE ${QIX_WARN})
  if((QIX_SANITIZE OR QIX_TSAN) AND NOT QIX_FUZZ)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
      -Wno-stringop-overread -Wno-restrict)
  endif()
endfunction()

# The test programs are compiled without optimisation in every build, the plain one too: what a
# test checks does not depend on how fast its own code runs, and they are most of what is
# compiled. The code under test keeps the configured optimisation, so warnings that need it still
# stop the build there.
function(qix_test_program_flags target)
  qix_test_flags(${target})
  if(NOT QIX_FUZZ)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  # In a unity build each file is included into the unit, so g++ takes a fixture in a file's
  # anonymous namespace, the base of its tests' classes, for one in a header.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
