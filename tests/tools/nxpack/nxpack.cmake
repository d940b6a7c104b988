# The test packer: NSO, NRO and NPDM files from ELF executables, for fixtures built from
# source. Tests reach it with $<TARGET_FILE:nxpack>.
add_executable(nxpack ${CMAKE_CURRENT_LIST_DIR}/nxpack.cpp)
target_link_libraries(nxpack PRIVATE PkgConfig::LZ4 PkgConfig::CRYPTO)
