target_link_libraries(${name} PRIVATE kestrova_desktop_core PkgConfig::TURBOJPEG)
