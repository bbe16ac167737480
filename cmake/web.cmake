# The browser build, configured with emcmake (emscripten's toolchain file sets EMSCRIPTEN): the
# same core compiled to WebAssembly, its machine/ with the browser's terminal and sound. Every
# emscripten flag lives here, for the page's program and for anything else built with emcc.
#
# Threads: the program runs on a worker of its own (PROXY_TO_PTHREAD), so its waits (the timer's
# condition variable, the key ring's futex) never block the page. The memory is fixed: the
# worklet reads the sound ring through views of the memory's buffer, which a growing memory
# would replace under it.
set(ZT_WEB_MEMORY_BYTES 67108864 CACHE STRING "The program's fixed memory, in bytes")

add_library(zt_web_options INTERFACE)
# The program throws and catches (raise_error, error_trap): emscripten's exceptions, at compile
# and at link.
target_compile_options(zt_web_options INTERFACE -pthread -fexceptions)
target_link_options(zt_web_options INTERFACE -pthread -fexceptions
    -sINITIAL_MEMORY=${ZT_WEB_MEMORY_BYTES} -sALLOW_MEMORY_GROWTH=0
    # Our threads at most at once: the program, the watch, the page's renderer, our own clock,
    # one joined and not yet given back; created ahead so that none waits for the page to make it.
    -sPTHREAD_POOL_SIZE=6
    -sEXIT_RUNTIME=1)

# The page without shared memory: the same program with no threads (no -pthread), so neither its
# memory nor its module is shared, and it runs in a worker of the page's that is its only thread.
# Its threads are tasks there (machine/threads), each on a stack of its own; Asyncify lets a task
# that waits give way to the next, and the last to the worker's event loop (zt_idle). Asyncify's
# copy of a waiting task's frames holds the program's deepest wait with room to spare at 64 KiB.
add_library(zt_web_one_thread_options INTERFACE)
target_compile_options(zt_web_one_thread_options INTERFACE -fexceptions)
target_link_options(zt_web_one_thread_options INTERFACE -fexceptions
    -sINITIAL_MEMORY=${ZT_WEB_MEMORY_BYTES} -sALLOW_MEMORY_GROWTH=0
    -sASYNCIFY -sASYNCIFY_IMPORTS=zt_idle -sASYNCIFY_STACK_SIZE=65536
    -sEXIT_RUNTIME=1)

# The page's hooks are JavaScript inside the C++ (EM_ASM), which names its arguments $0, $1.
set(ZT_WEB_EM_ASM_OPTIONS -Wno-dollar-in-identifier-extension
    -Wno-gnu-zero-variadic-macro-arguments)

# libtermkey from Debian's source package of the installed version, built with emcc at build
# time (scripts/build-termkey-wasm).
set(ZT_TERMKEY_DIR ${CMAKE_BINARY_DIR}/termkey)
add_custom_command(OUTPUT ${ZT_TERMKEY_DIR}/lib/libtermkey.a ${ZT_TERMKEY_DIR}/include/termkey.h
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-termkey-wasm ${ZT_TERMKEY_DIR}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/build-termkey-wasm
        ${CMAKE_SOURCE_DIR}/cmake/web/termkey_without_terminfo.c
    COMMENT "libtermkey for WebAssembly from Debian's source package")
add_custom_target(zt_termkey_build DEPENDS ${ZT_TERMKEY_DIR}/lib/libtermkey.a)
file(MAKE_DIRECTORY ${ZT_TERMKEY_DIR}/include)
add_library(zt_termkey STATIC IMPORTED GLOBAL)
set_target_properties(zt_termkey PROPERTIES
    IMPORTED_LOCATION ${ZT_TERMKEY_DIR}/lib/libtermkey.a
    INTERFACE_INCLUDE_DIRECTORIES ${ZT_TERMKEY_DIR}/include)
add_dependencies(zt_termkey zt_termkey_build)

# The page's program: an ES5 factory createZephyrtone(options) that page.js calls once per run,
# so that a restart is a fresh module on fresh workers.
function(zt_web_program target)
    target_link_options(${target} PRIVATE
        -sPROXY_TO_PTHREAD -sMODULARIZE=1 -sEXPORT_NAME=createZephyrtone
        -sENVIRONMENT=web,worker -sEXPORTED_RUNTIME_METHODS=FS
        -sEXPORTED_FUNCTIONS=_main,_malloc,_free)
    set_target_properties(${target} PROPERTIES SUFFIX ".js")
endfunction()

# The same factory for the page without shared memory, createZephyrtoneOneThread(options), which
# host.js runs on its own thread.
function(zt_web_one_thread_program target)
    target_link_options(${target} PRIVATE
        -sMODULARIZE=1 -sEXPORT_NAME=createZephyrtoneOneThread
        -sENVIRONMENT=web,worker -sEXPORTED_RUNTIME_METHODS=FS
        -sEXPORTED_FUNCTIONS=_main,_malloc,_free)
    set_target_properties(${target} PROPERTIES SUFFIX ".js")
endfunction()
