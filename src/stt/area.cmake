# The text filter needs full Unicode case mapping and character classes.
find_package(ICU REQUIRED COMPONENTS uc)
target_link_libraries(kesu_stt PUBLIC ICU::uc)
