target_link_libraries(${exe} PRIVATE vorda_nutmanager)
