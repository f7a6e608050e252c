set(module_deps frame)
