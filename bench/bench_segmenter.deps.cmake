target_link_libraries(${name} PRIVATE kestrova_desktop_core)
target_compile_definitions(${name} PRIVATE KESTROVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
