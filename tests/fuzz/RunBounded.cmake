# One bounded fuzz run for CTest: a fresh scratch folder for what libFuzzer
# finds (so every run starts from the seed corpus alone), then the target over
# the seeds for RUNS inputs. cmake -DFUZZER=... -DRUNS=... -DSCRATCH=... -DSEEDS=... -P RunBounded.cmake
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
set(ENV{ASAN_OPTIONS} "detect_leaks=1")
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:halt_on_error=1")
execute_process(COMMAND ${FUZZER} -runs=${RUNS} -max_len=65536 -timeout=20 -rss_limit_mb=4096
                        -artifact_prefix=${SCRATCH}/ ${SCRATCH} ${SEEDS}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (exit status ${result}); the input is in ${SCRATCH}")
endif()
