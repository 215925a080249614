target_sources(api PRIVATE ${CMAKE_CURRENT_LIST_DIR}/SornService.cpp)
