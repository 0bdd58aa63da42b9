target_link_libraries(${name} PRIVATE kestrova::desktop_core)
