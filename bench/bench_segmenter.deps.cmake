target_link_libraries(${name} PRIVATE kestrova_desktop_core)
kestrova_build_paths(${name})
