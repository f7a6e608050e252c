set(module_deps json error)
