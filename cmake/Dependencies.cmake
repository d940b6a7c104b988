# Libraries from Debian packages (scripts/install-deps.sh installs them).
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)

# LLVM 22 through its C interface, as the one shared library.
find_program(TROQ_LLVM_CONFIG NAMES llvm-config-22 PATHS ${TROQ_LLVM_BIN} REQUIRED)
execute_process(COMMAND ${TROQ_LLVM_CONFIG} --includedir OUTPUT_VARIABLE LLVM_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${TROQ_LLVM_CONFIG} --libdir OUTPUT_VARIABLE LLVM_LIBDIR OUTPUT_STRIP_TRAILING_WHITESPACE)
add_library(troq_llvm INTERFACE)
target_include_directories(troq_llvm SYSTEM INTERFACE ${LLVM_INCLUDE})
target_link_libraries(troq_llvm INTERFACE ${LLVM_LIBDIR}/libLLVM.so)
