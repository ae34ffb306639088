# tandrel_test(NAME LABEL <label> SOURCES <files...> LIBS <targets...> [ENV <VAR=value...>])
# One GoogleTest executable; every case it holds is registered with CTest under the label, so that
# `ctest -L <label>` runs one subsystem.
set(TANDREL_LABELS protocol crypto audio signaling rtc engine shell ui serverless)

function(tandrel_test name)
    cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
    if(NOT T_LABEL IN_LIST TANDREL_LABELS)
        message(FATAL_ERROR "tandrel_test(${name}): label '${T_LABEL}' is not one of ${TANDREL_LABELS}")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}
        PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}"
        DISCOVERY_TIMEOUT 60)
endfunction()

# tandrel_bench(NAME SOURCES <files...> LIBS <targets...>)
function(tandrel_bench name)
    if(NOT TANDREL_BENCH)
        return()
    endif()
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# tandrel_fuzz(NAME SOURCES <files...> LIBS <targets...>): built only with TANDREL_FUZZ under clang.
function(tandrel_fuzz name)
    if(NOT TANDREL_FUZZ)
        return()
    endif()
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()

# sorventil_module(NAME SOURCES <files...> [PUBLIC <targets...>] [PRIVATE <targets...>])
# One module of the voice engine as a static library `sorventil_<NAME>`. Its public headers live in
# apps/sorventil-core/include/<NAME>/sorventil/ and reach only the targets that link the module, so
# including a header of a module that is not linked fails to compile. Modules are defined bottom-up
# and may use only modules defined before them: the module graph cannot have a cycle.
function(sorventil_module name)
    cmake_parse_arguments(M "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
    foreach(dep ${M_PUBLIC} ${M_PRIVATE})
        if(dep MATCHES "^sorventil_" AND NOT TARGET ${dep})
            message(FATAL_ERROR "module ${name} uses ${dep}, which is not a module below it")
        endif()
    endforeach()
    set(target sorventil_${name})
    add_library(${target} STATIC ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${SORVENTIL_INCLUDE_ROOT}/${name})
    target_link_libraries(${target} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
endfunction()
