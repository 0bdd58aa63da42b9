target_link_libraries(${name} PRIVATE kestrova::project_store)
